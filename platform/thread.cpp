// Worker threads that never take a signal.
#include "platform/thread.h"

#include <pthread.h>

#include <csignal>

namespace platform {

std::thread start_worker(std::function<void()> body) {
    // A new thread inherits the mask of its creator: block everything for
    // the moment of the creation, then give the caller its own mask back.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread t(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

}  // namespace platform
