/*
 * Starts pthreads that run a body behind catch_panic, with an optional name and stack size. The
 * new thread holds its own shared_ptr to a Shared block. That block carries the name and body in
 * and the panic outcome out, and outlives a dropped handle. Moving a handle clears m_started on
 * the source, so only one handle joins or detaches a thread.
 */
#include "core/thread.h"

#include "core/os_error.h"

#include <pthread.h>
#include <type_traits>
#include <utility>

static_assert(std::is_same_v<pthread_t, unsigned long>, "the handle is kept as unsigned long");

namespace brx {

struct JoinableThread::Shared {
    std::string name;
    std::function<void()> body;
    PanicOutcome outcome;
};

namespace {

    void* thread_entry(void* raw)
    {
        // The thread owns one reference for as long as it runs.
        std::unique_ptr<std::shared_ptr<JoinableThread::Shared>> holder(
            static_cast<std::shared_ptr<JoinableThread::Shared>*>(raw));
        auto& shared = **holder;
        if (!shared.name.empty())
            set_current_thread_name(shared.name);
        shared.outcome = catch_panic([&] {
            // Moved into a local so the body's captures are released as it finishes, inside the
            // panic boundary.
            auto body = std::move(shared.body);
            body();
        });
        return nullptr;
    }

} // namespace

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : m_handle(other.m_handle)
    , m_started(std::exchange(other.m_started, false))
    , m_shared(std::move(other.m_shared))
{
}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept
{
    if (this != &other) {
        // A started thread being overwritten is detached first, or its handle would be lost.
        detach();
        m_handle = other.m_handle;
        m_started = std::exchange(other.m_started, false);
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

JoinableThread::~JoinableThread()
{
    detach();
}

PanicOutcome JoinableThread::join()
{
    // Already joined, detached, moved-from or default handles answer an empty outcome.
    if (!m_started)
        return {};
    pthread_join(static_cast<pthread_t>(m_handle), nullptr);
    m_started = false;
    // Read only after pthread_join, which orders the thread's write of outcome before this read.
    return m_shared->outcome;
}

void JoinableThread::detach()
{
    if (!m_started)
        return;
    pthread_detach(static_cast<pthread_t>(m_handle));
    m_started = false;
}

Result<JoinableThread> spawn_thread(ThreadOptions options, std::function<void()> body)
{
    auto shared = std::make_shared<JoinableThread::Shared>();
    shared->name = std::move(options.name);
    shared->body = std::move(body);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return fail(os_error_text(rc));
    if (options.stack_size)
        rc = pthread_attr_setstacksize(&attr, *options.stack_size);
    pthread_t handle {};
    // The thread's reference is made before creation; if pthread_create fails or the stack size is
    // refused, no thread takes it, so it is deleted below.
    auto* holder = new std::shared_ptr<JoinableThread::Shared>(shared);
    if (rc == 0)
        rc = pthread_create(&handle, &attr, thread_entry, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        return fail(os_error_text(rc));
    }
    JoinableThread thread;
    thread.m_handle = static_cast<unsigned long>(handle);
    thread.m_started = true;
    thread.m_shared = std::move(shared);
    return thread;
}

} // namespace brx
