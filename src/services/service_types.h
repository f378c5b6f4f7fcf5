// The records the supervisor hands to the page: the status of one service, the outcome of one
// health poll and one unexpected exit. Their JSON forms keep the declared key order.
#pragma once

#include "core/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx {

enum class ServiceStatus { Starting, Healthy, Failed, Stopped };

// "starting", "healthy", ... (the JSON form).
std::string_view service_status_json(ServiceStatus status);
// "Starting", "Healthy", ... (the form other texts show).
std::string_view service_status_display(ServiceStatus status);

struct ServiceInfo {
    std::string name;
    ServiceStatus status = ServiceStatus::Stopped;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    std::string detail;

    Json to_json() const;
};

Json service_infos_to_json(const std::vector<ServiceInfo>& infos);

struct HealthReport {
    bool analysis = false;
    bool control_plane = false;
    bool web = false;
    bool all_healthy = false;

    Json to_json() const;
};

struct ServiceExitedPayload {
    std::string service;
    // Absent when a signal ended the process.
    std::optional<std::int32_t> exit_code;
    bool was_busy = false;

    Json to_json() const;
};

// The three services, always handled in this order.
enum class ServiceKind { Analysis = 0, ControlPlane = 1, Web = 2 };

struct ServiceDescriptor {
    ServiceKind kind;
    std::string_view name;
    std::string_view log_file;
    std::string_view pid_file;
};

inline constexpr std::array<ServiceDescriptor, 3> kServiceDescriptors { {
    { ServiceKind::Analysis, "analysis", "analysis-api.log", "analysis.pid" },
    { ServiceKind::ControlPlane, "control-plane", "control-plane.log", "control-plane.pid" },
    { ServiceKind::Web, "web", "web-ui.log", "web.pid" },
} };

inline const ServiceDescriptor& descriptor(ServiceKind kind)
{
    return kServiceDescriptors[static_cast<std::size_t>(kind)];
}

// Events sent to the page.
inline constexpr std::string_view kStartupStepEvent = "brivanta://startup-step";
inline constexpr std::string_view kHealthUpdateEvent = "brivanta://health-update";
inline constexpr std::string_view kServiceExitedEvent = "brivanta://service-exited";
inline constexpr std::string_view kShutdownProgressEvent = "brivanta://shutdown-progress";

// The start-up step object: members in ascending key order, "detail" null when there is none.
Json startup_step_json(std::string_view step, std::string_view label, std::string_view status,
    std::optional<std::string_view> detail);

} // namespace brx
