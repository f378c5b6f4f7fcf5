/*
 * Turns the supervisor's service records into the JSON objects and status words sent to the page.
 * Each to_json builds a fresh object, and an absent optional value becomes JSON null rather than a
 * missing key.
 */
#include "services/service_types.h"

namespace brx {

std::string_view service_status_json(ServiceStatus status)
{
    switch (status) {
    case ServiceStatus::Starting:
        return "starting";
    case ServiceStatus::Healthy:
        return "healthy";
    case ServiceStatus::Failed:
        return "failed";
    case ServiceStatus::Stopped:
        // Stopped leaves the switch to the shared return below, so a value outside the four
        // enumerators also reads as "stopped".
        break;
    }
    return "stopped";
}

std::string_view service_status_display(ServiceStatus status)
{
    switch (status) {
    case ServiceStatus::Starting:
        return "Starting";
    case ServiceStatus::Healthy:
        return "Healthy";
    case ServiceStatus::Failed:
        return "Failed";
    case ServiceStatus::Stopped:
        // As in the JSON form, Stopped and any unlisted value both fall through to "Stopped".
        break;
    }
    return "Stopped";
}

Json ServiceInfo::to_json() const
{
    Json out = Json::object();
    out["name"] = name;
    out["status"] = std::string(service_status_json(status));
    // A service without a recorded pid, such as a stopped one, gives "pid": null.
    out["pid"] = pid ? Json(*pid) : Json(nullptr);
    out["port"] = port ? Json(*port) : Json(nullptr);
    out["detail"] = detail;
    return out;
}

Json service_infos_to_json(const std::vector<ServiceInfo>& infos)
{
    Json out = Json::array();
    // An empty list yields an empty array, not null.
    for (const auto& info : infos)
        out.push_back(info.to_json());
    return out;
}

Json HealthReport::to_json() const
{
    Json out = Json::object();
    out["analysis"] = analysis;
    out["control_plane"] = control_plane;
    out["web"] = web;
    out["all_healthy"] = all_healthy;
    return out;
}

Json ServiceExitedPayload::to_json() const
{
    Json out = Json::object();
    out["service"] = service;
    // Null keeps a signal death apart from a real exit code of 0.
    out["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
    out["was_busy"] = was_busy;
    return out;
}

Json startup_step_json(std::string_view step, std::string_view label, std::string_view status,
    std::optional<std::string_view> detail)
{
    Json out = Json::object();
    out["detail"] = detail ? Json(std::string(*detail)) : Json(nullptr);
    out["label"] = std::string(label);
    out["status"] = std::string(status);
    out["step"] = std::string(step);
    return out;
}

} // namespace brx
