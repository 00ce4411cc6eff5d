#include "classfile/support/JdkClasses.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace fs = std::filesystem;

namespace ClassFiles {

int run(const std::vector<std::string>& argv, std::string* output) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fds[0]);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string extractImage(const std::string& jdkHome, const std::string& cacheRoot, std::string* error) {
    const std::string modules = jdkHome + "/lib/modules";
    const std::string jimage = jdkHome + "/bin/jimage";
    if (!fs::exists(modules) || !fs::exists(jimage)) {
        *error = "no " + modules + " or " + jimage;
        return "";
    }
    std::error_code ec;
    fs::create_directories(cacheRoot, ec);
    const std::string target = cacheRoot + "/" + fs::path(jdkHome).filename().string();
    if (fs::exists(target + "/.complete")) {
        return target;
    }
    std::string tmpl = cacheRoot + "/extract-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        *error = "cannot make a folder under " + cacheRoot;
        return "";
    }
    std::string out;
    int status = run({jimage, "extract", "--dir", tmpl, modules}, &out);
    if (status != 0) {
        fs::remove_all(tmpl, ec);
        *error = "jimage failed (" + std::to_string(status) + "): " + out;
        return "";
    }
    std::ofstream(tmpl + "/.complete") << "done\n";
    if (rename(tmpl.c_str(), target.c_str()) != 0) {
        // Another process finished first.
        fs::remove_all(tmpl, ec);
    }
    if (!fs::exists(target + "/.complete")) {
        *error = "cannot place the extracted classes at " + target;
        return "";
    }
    return target;
}

std::vector<std::string> listClassFiles(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        if (it->is_regular_file() && it->path().extension() == ".class") {
            files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool readFile(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

}  // namespace ClassFiles
