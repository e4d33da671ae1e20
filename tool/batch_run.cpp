// batch_run.cpp: one child process per photo, at most -jobs at once; their
// standard error comes back through a pipe each, so that the parent writes
// their lines whole, between its progress line's drawings.
#include "batch_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "batch_report.h"
#include "fitted_overlays.h"

namespace {

struct Child {
    pid_t pid;
    int errFd;  // the read end of its standard error
    const BatchJob* job;
    std::string pending;  // what it wrote after its last line break
    bool spoke = false;   // it wrote a line
};

int processorCount() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// Makes the folders that path's file goes in, as far as they are missing.
// False, with errno set, when one cannot be made.
bool makeFolders(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The child's part: the single run's, onto one photo, its messages to the
// pipe errFd. Never returns.
[[noreturn]] void runChild(const CommandLine* cmdline, const BatchJob* job, LoadedOverlay* loaded,
                           FittedOverlay* prefit, int errFd) {
    // Ended with the batch: a child left running would go on writing after
    // the batch was stopped. Its signal handler removes its temporary output.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::dup2(errFd, 2) < 0) ::_exit(1);
    ::close(errFd);
    CommandLine one = *cmdline;
    one.underlyingFilespec = job->input.c_str();
    one.outputFilespec = job->output.c_str();
    try {
        pm_checkwritable(one.outputFilespec);
        compositeOnePhoto(&one, loaded, prefit);
    } catch (const std::bad_alloc&) {
        pm_error("out of memory");
    }
    // Nothing of the parent's is to run again here: its buffers were
    // flushed before the fork, and the output is closed.
    std::fflush(nullptr);
    ::_exit(0);
}

// One line of a child's standard error, passed on so that it names the
// photo: a line that names neither the photo nor its output (an error
// about a size, a placement) gets the photo's name in front.
void passLine(BatchReport* report, Child* child, std::string line) {
    const std::string prefix = std::string(pm_progname()) + ": ";
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    if (line.find(child->job->input) == std::string::npos && line.find(child->job->output) == std::string::npos)
        line = child->job->input + ": " + line;
    reportLine(report, line);
    child->spoke = true;
}

void passLines(BatchReport* report, Child* child) {
    std::size_t end;
    while ((end = child->pending.find('\n')) != std::string::npos) {
        std::string line = child->pending.substr(0, end);
        child->pending.erase(0, end + 1);
        passLine(report, child, line);
    }
}

// Starts the photo's child; false when it could not be started (reported).
bool startChild(const CommandLine* cmdline, const BatchJob* job, LoadedOverlay* loaded, FittedOverlays* fitted,
                const std::vector<Child>& running, BatchReport* report, Child* child) {
    if (!makeFolders(job->output)) {
        reportLine(report, job->output + ": cannot make its folder: " + std::strerror(errno));
        return false;
    }
    // The overlay fitted here for this photo's size and orientation, once
    // for all the photos that share them; the child gets it by the fork.
    FittedOverlay* prefit = fittedOverlayFor(cmdline, job->input.c_str(), loaded, fitted);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        reportLine(report, job->input + ": cannot start its run: " + std::strerror(errno));
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        reportLine(report, job->input + ": cannot start its run: " + std::strerror(error));
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        for (const Child& other : running) ::close(other.errFd);
        runChild(cmdline, job, loaded, prefit, fds[1]);
    }
    ::close(fds[1]);
    child->pid = pid;
    child->errFd = fds[0];
    child->job = job;
    return true;
}

// Waits for the child whose pipe has ended; true when its photo was written.
bool finishChild(BatchReport* report, Child* child) {
    ::close(child->errFd);
    if (!child->pending.empty()) passLine(report, child, child->pending);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0)
        if (errno != EINTR) {
            reportLine(report, child->job->input + ": its run was lost: " + std::strerror(errno));
            return false;
        }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // A child that ended without a word (a signal, a crash) is still
    // reported, in a line of its own.
    if (!child->spoke) {
        if (WIFSIGNALED(status))
            reportLine(report, child->job->input + ": its run was ended by signal " + std::to_string(WTERMSIG(status)) +
                                   " (" + strsignal(WTERMSIG(status)) + ")");
        else
            reportLine(report,
                       child->job->input + ": its run failed with status " + std::to_string(WEXITSTATUS(status)));
    }
    return false;
}

}  // namespace

int runBatch(const CommandLine* cmdline, const BatchPlan* plan, LoadedOverlay* loaded) {
    const std::size_t total = plan->jobs.size();
    const std::size_t jobs = static_cast<std::size_t>(cmdline->jobs > 0 ? cmdline->jobs : processorCount());
    BatchReport report;
    reportStart(&report, !cmdline->noProgress && ::isatty(2), total);

    std::size_t next = 0, written = 0;
    std::size_t failed = static_cast<std::size_t>(plan->unreadableFolders);
    std::vector<Child> running;
    std::vector<pollfd> polled;
    FittedOverlays fitted;
    char buffer[4096];
    while (next < total || !running.empty()) {
        while (running.size() < jobs && next < total) {
            Child child = {};
            if (startChild(cmdline, &plan->jobs[next++], loaded, &fitted, running, &report, &child)) {
                running.push_back(child);
            } else {
                ++failed;
                ++report.done;
            }
        }
        if (running.empty()) continue;

        polled.assign(running.size(), pollfd{});
        for (std::size_t i = 0; i < running.size(); ++i) polled[i] = {running[i].errFd, POLLIN, 0};
        // On a terminal the progress line's clock is redrawn while photos
        // take their time; otherwise only a child wakes the batch.
        const int wait = report.progress ? static_cast<int>(PROGRESS_INTERVAL.count()) : -1;
        if (::poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR)
            pm_error("cannot wait for the photos' runs: %s", std::strerror(errno));
        for (std::size_t i = running.size(); i-- > 0;) {
            if (!polled[i].revents) continue;
            Child* child = &running[i];
            const ssize_t n = ::read(child->errFd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n > 0) {
                child->pending.append(buffer, static_cast<std::size_t>(n));
                passLines(&report, child);
                continue;
            }
            if (finishChild(&report, child))
                ++written;
            else
                ++failed;
            ++report.done;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
        reportProgress(&report);
    }
    reportEnd(&report);
    reportLine(&report, std::to_string(written) + " written, " + std::to_string(failed) + " failed");
    return failed ? 1 : 0;
}
