// The lab's pod sandbox process: it holds the pod's namespaces, reaps the
// children left to it, and ends at once on SIGINT or SIGTERM.
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace {

void reapChildren(int)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void end(int)
{
    _exit(0);
}

void handle(int signal, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

int main()
{
    // As PID 1 of its namespace, it would otherwise ignore both.
    handle(SIGINT, end, 0);
    handle(SIGTERM, end, 0);
    handle(SIGCHLD, reapChildren, SA_NOCLDSTOP | SA_RESTART);
    for (;;)
        pause();
}
