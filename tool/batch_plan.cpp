// batch_plan.cpp: a batch's inputs walked and named, and every output
// checked against every input before the first photo is read.
#include "batch_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "imagelib/image.h"
#include "imagelib/pnm.h"
#include "output_choice.h"
#include "output_guard.h"
#include "batch_report.h"
#include "terminals.h"

namespace {

using FileId = std::pair<dev_t, ino_t>;

// What the walk leaves out.
struct WalkRules {
    bool haveOutdir = false;
    FileId outdir;           // the -outdir folder, when it exists already
    std::string doneSuffix;  // with -suffix alone: files whose name ends so (before the extension) are results
};

// Where the extension of the last component of path begins (its dot), or
// path.size() when it has none. A leading dot (".profile") is no extension.
std::size_t extensionAt(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= start) return path.size();
    return dot;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A folder's name without trailing slashes ("/" stays "/").
std::string withoutTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string lastComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The output for input, whose path below the output folder is relative
// (its file name, or its path inside a walked folder).
std::string outputFor(const CommandLine* cmdline, const std::string& input, const std::string& relative) {
    std::string path = cmdline->outdir ? joinPath(cmdline->outdir, relative) : input;
    const std::size_t dot = extensionAt(path);
    std::string extension = path.substr(dot);
    path.erase(dot);
    if (cmdline->suffix) path += cmdline->suffix;
    if (cmdline->format) extension = std::string(".") + cmdline->format;
    return path + extension;
}

// Whether the file at path begins as an image does. A file that cannot be
// opened or read is taken as one: its run reports why it cannot be read.
bool startsAsImage(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return true;
    unsigned char bytes[64];
    std::size_t have = 0;
    bool failed = false;
    while (have < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + have, sizeof bytes - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return failed || image_containerofbytes(bytes, have) != 0;
}

bool isResultName(const WalkRules* rules, const std::string& name) {
    if (rules->doneSuffix.empty()) return false;
    const std::string stem = name.substr(0, extensionAt(name));
    const std::string& s = rules->doneSuffix;
    return stem.size() > s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0;
}

// Adds the images in folder dir (its path below the output folder:
// relative) and in its subfolders, by name, to the plan.
void walkFolder(const CommandLine* cmdline, const WalkRules* rules, const std::string& dir, const std::string& relative,
                BatchPlan* plan) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        reportMessage("%s: cannot list the folder: %s", dir.c_str(), std::strerror(errno));
        ++plan->unreadableFolders;
        return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int listError = errno;
    ::closedir(d);
    if (listError) {
        reportMessage("%s: cannot list the folder: %s", dir.c_str(), std::strerror(listError));
        ++plan->unreadableFolders;
        return;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = joinPath(dir, name);
        const std::string below = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone since it was listed
        if (S_ISDIR(st.st_mode)) {
            if (rules->haveOutdir && FileId(st.st_dev, st.st_ino) == rules->outdir) continue;
            walkFolder(cmdline, rules, path, below, plan);
            continue;
        }
        // A link is followed to a file, never to a folder.
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        if (isResultName(rules, name) || !startsAsImage(path)) continue;
        plan->jobs.push_back({path, outputFor(cmdline, path, below)});
    }
}

bool identify(const std::string& path, FileId* id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    *id = FileId(st.st_dev, st.st_ino);
    return S_ISREG(st.st_mode);
}

}  // namespace

void planBatch(const CommandLine* cmdline, const std::vector<const char*>& inputs, BatchPlan* plan) {
    if (cmdline->format && containerForName((std::string("x.") + cmdline->format).c_str()) == 0)
        pm_error("Invalid value for format option: '%s'.  Give png, jpg, webp, tif, avif, heic, pam or ppm.",
                 cmdline->format);
    WalkRules rules;
    if (cmdline->outdir) {
        struct stat st;
        if (::stat(cmdline->outdir, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) pm_error("%s: -outdir names a file that is not a folder", cmdline->outdir);
            rules.haveOutdir = true;
            rules.outdir = FileId(st.st_dev, st.st_ino);
        }
    } else {
        rules.doneSuffix = cmdline->suffix;
    }

    for (const char* input : inputs) {
        if (std::strcmp(input, "-") == 0)
            pm_error("-: a batch reads its photos from files; name them, or the folders that hold them");
        struct stat st;
        if (::stat(input, &st) == 0 && S_ISDIR(st.st_mode))
            walkFolder(cmdline, &rules, withoutTrailingSlashes(input), "", plan);
        else
            plan->jobs.push_back({input, outputFor(cmdline, input, lastComponent(input))});
    }

    // Each output as a single run would check it: a format inlayer cannot
    // write, the overlay or the alpha map, a terminal to wait on.
    CommandLine one = *cmdline;
    for (const BatchJob& job : plan->jobs) {
        one.underlyingFilespec = job.input.c_str();
        one.outputFilespec = job.output.c_str();
        refuseLosingOutputs(&one);
    }
    if (!plan->jobs.empty()) refuseTerminals(&one);

    // No output may be an input, nor two results one file: by name, and by
    // device and inode for the files that exist (through any links).
    std::map<FileId, const BatchJob*> inputIds;
    for (const BatchJob& job : plan->jobs) {
        FileId id;
        if (identify(job.input, &id)) inputIds.emplace(id, &job);
    }
    std::map<std::string, const BatchJob*> outputNames;
    std::map<FileId, const BatchJob*> outputIds;
    for (const BatchJob& job : plan->jobs) {
        FileId id;
        const bool exists = identify(job.output, &id);
        if (exists) {
            const auto input = inputIds.find(id);
            if (input != inputIds.end())
                pm_error("%s: the output would replace the input %s; choose another -outdir or -suffix",
                         job.output.c_str(), input->second->input.c_str());
        }
        const auto named = outputNames.emplace(job.output, &job);
        const BatchJob* other = named.second ? nullptr : named.first->second;
        if (!other && exists) {
            const auto same = outputIds.emplace(id, &job);
            if (!same.second) other = same.first->second;
        }
        if (other)
            pm_error("%s: the results of both %s and %s would be written there; rename one, or mark them in two runs",
                     job.output.c_str(), other->input.c_str(), job.input.c_str());
    }
}
