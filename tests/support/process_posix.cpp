// Running a program on POSIX systems: fork, then exec in the scratch directory.
#include "support/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

namespace test_support {

namespace {

// Close-on-exec from the start where the system can, so that a child that
// another thread starts meanwhile does not hold this pipe open.
void make_pipe(int ends[2])
{
#ifdef __linux__
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
#else
    if (pipe(ends) != 0)
        throw std::runtime_error("cannot make a pipe");
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
}

// Tests start programs from several threads at once, so the child allocates
// nothing (another thread may have held the allocator's lock at the fork):
// its arguments are made ready before it. Only a test that sets variables,
// and runs from one thread, has the child call setenv.
[[noreturn]] void start_in_child(launch const& what, std::vector<char*> const& arguments)
{
    if (chdir(what.directory.c_str()) != 0)
        _exit(126);
    for (auto const& [name, value] : what.environment)
        setenv(name.c_str(), value.c_str(), 1);
    execvp(arguments[0], arguments.data());
    _exit(127);
}

// Reads both pipes to their end without letting either fill up.
void drain(int console_fd, int output_fd, outcome& result)
{
    pollfd pipes[] = {{console_fd, POLLIN, 0}, {output_fd, POLLIN, 0}};
    std::string* sinks[] = {&result.console, &result.output};
    int open = 2;
    while (open > 0) {
        if (poll(pipes, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t const count = read(pipes[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // A terminal's master side reports EIO once the child is gone.
                close(pipes[i].fd);
                pipes[i].fd = -1;
                --open;
            }
        }
    }
}

int wait_for(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

outcome run(launch const& what)
{
    std::vector<char*> arguments;
    for (auto const& argument : what.command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    int console_pipe[2];
    int output_pipe[2];
    make_pipe(output_pipe);

    int terminal = -1;
    pid_t child;
    if (what.console_on_terminal) {
        child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            dup2(output_pipe[1], STDOUT_FILENO);
            start_in_child(what, arguments);
        }
        console_pipe[0] = terminal;
    } else {
        make_pipe(console_pipe);
        if (what.console_gone) {
            // What the program writes there meets a pipe without a reader.
            close(console_pipe[0]);
            console_pipe[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        child = fork();
        if (child == 0) {
            int const nothing = open("/dev/null", O_RDONLY);
            dup2(nothing, STDIN_FILENO);
            dup2(output_pipe[1], STDOUT_FILENO);
            dup2(console_pipe[1], STDERR_FILENO);
            start_in_child(what, arguments);
        }
        close(console_pipe[1]);
    }
    if (child < 0)
        throw std::runtime_error("cannot start " + what.command.front());
    close(output_pipe[1]);

    outcome result;
    drain(console_pipe[0], output_pipe[0], result);
    result.status = wait_for(child);
    return result;
}

}  // namespace test_support
