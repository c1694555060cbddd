/*
 * Starts child processes with redirected standard streams, collects their output and exit code,
 * and offers file and folder helpers to tests. run_child puts the child switch in front and goes
 * through run_process, which quotes each word, to run_command_line, where the process is created.
 * There one thread serves each pipe while the caller waits with a time limit, and the threads are
 * joined before the result they fill is returned. Failures come back as values, such as an empty
 * string or false, except in remove_tree, which reports nothing.
 */
#include "support/child.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace syss_test {

namespace {

// Changes ASCII letters only. The result serves as a key, because Windows treats "Path" and "PATH"
// as the same variable.
std::string upper(std::string s) {
    for (auto &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The environment block of the child: ours with the changes applied.
std::string make_env_block(const RunOptions &opt) {
    // The map's order by upper-cased name also gives the block the sorting Windows expects, while
    // the stored name keeps its spelling.
    std::map<std::string, std::pair<std::string, std::string>> vars; // KEY -> (name, value)
    char *block = GetEnvironmentStringsA();
    for (const char *p = block; *p; p += std::strlen(p) + 1) {
        std::string entry = p;
        auto eq = entry.find('=', 1); // "=C:=C:\..." entries start with '='
        if (eq == std::string::npos)
            continue;
        std::string name = entry.substr(0, eq);
        vars[upper(name)] = {name, entry.substr(eq + 1)};
    }
    FreeEnvironmentStringsA(block);
    // Changes apply in order, so a later entry for the same name wins, whatever its case.
    for (const auto &[name, value] : opt.env) {
        if (value)
            vars[upper(name)] = {name, *value};
        else
            vars.erase(upper(name));
    }
    std::string out;
    for (const auto &[key, nv] : vars) {
        out += nv.first;
        out += '=';
        out += nv.second;
        out += '\0';
    }
    // An extra null ends the block. If no variable is left, it and the string's own terminator
    // still make the two nulls required.
    out += '\0';
    return out;
}

// Ends when the read fails, which happens once every write end of the pipe is closed; the parent
// must therefore close its own copies first.
void drain(HANDLE h, std::string *into) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        into->append(buf, got);
}

} // namespace

// A CR without a following LF is kept: "a\r\nb\r" becomes "a\nb\r".
std::string lf(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::string quote_arg(const std::string &arg) {
    // Backslashes alone need no quoting, so C:\temp passes unchanged. An empty argument does need
    // quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            // Trailing backslashes are doubled so that the closing quote is not read as an escaped
            // one.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            // Backslashes before a quote are doubled and one more escapes the quote: one backslash
            // and a quote become three and a quote.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += arg[i];
        }
    }
    out += '"';
    return out;
}

ProcessResult run_command_line(const std::string &command_line, const RunOptions &opt) {
    ProcessResult res;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w, in_r, in_w;
    CreatePipe(&out_r, &out_w, &sa, 0);
    CreatePipe(&err_r, &err_w, &sa, 0);
    CreatePipe(&in_r, &in_w, &sa, 0);
    // All pipe ends were created inheritable; the parent's ends are taken back here. A child
    // holding in_w itself would never see the end of its input.
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    std::string env = make_env_block(opt);
    std::string cmd = command_line;
    BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, env.data(),
                             opt.cwd.empty() ? nullptr : opt.cwd.c_str(), &si, &pi);
    // The child has its own copies now. Keeping these open would leave the drain threads waiting
    // after the child has exited.
    CloseHandle(out_w);
    CloseHandle(err_w);
    CloseHandle(in_r);
    if (!ok) {
        CloseHandle(out_r);
        CloseHandle(err_r);
        CloseHandle(in_w);
        res.exit_code = 0xFFFFFFFFu;
        res.err = "CreateProcess failed: " + command_line;
        return res;
    }
    // Both outputs are read at the same time, because a child blocked on a full pipe would never
    // finish while the parent read only the other.
    std::thread t_out(drain, out_r, &res.out);
    std::thread t_err(drain, err_r, &res.err);
    // Writes may be partial, so the loop goes on from what was taken. It gives up if the child has
    // closed its input; closing the handle signals the end of input.
    std::thread t_in([&] {
        size_t done = 0;
        while (done < opt.stdin_data.size()) {
            DWORD put = 0;
            if (!WriteFile(in_w, opt.stdin_data.data() + done,
                           static_cast<DWORD>(opt.stdin_data.size() - done), &put, nullptr) ||
                put == 0)
                break;
            done += put;
        }
        CloseHandle(in_w);
    });
    if (WaitForSingleObject(pi.hProcess, opt.timeout_ms) == WAIT_TIMEOUT)
        TerminateProcess(pi.hProcess, 0xDEAD);
    // Termination is asynchronous, so this second wait makes sure the exit code read next is the
    // final one.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    res.exit_code = code;
    t_in.join();
    t_out.join();
    t_err.join();
    CloseHandle(out_r);
    CloseHandle(err_r);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return res;
}

ProcessResult run_process(const std::string &exe, const std::vector<std::string> &args,
                          const RunOptions &opt) {
    std::string cmd = quote_arg(exe);
    for (const auto &a : args) {
        cmd += ' ';
        cmd += quote_arg(a);
    }
    return run_command_line(cmd, opt);
}

ProcessResult run_child(const std::string &name, const std::vector<std::string> &args,
                        const RunOptions &opt) {
    // The switch must come first, since main() looks for it only in argv[1].
    std::vector<std::string> all{"--syss-child=" + name};
    all.insert(all.end(), args.begin(), args.end());
    return run_process(self_path(), all, opt);
}

std::string self_path() {
    char buf[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
}

std::string self_dir() {
    std::string p = self_path();
    auto slash = p.find_last_of("\\/");
    // Without any separator the current folder is returned.
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string make_temp_dir(const std::string &tag) {
    static unsigned counter = 0;
    char base[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof base, base);
    std::string root(base, n);
    if (!root.empty() && root.back() != '\\')
        root += '\\';
    // Each attempt raises the counter, so a name already taken leads to a new one. Any other error
    // ends the loop with an empty string.
    for (;;) {
        std::string path = root + "syss_" + tag + "_" + std::to_string(GetCurrentProcessId()) +
                           "_" + std::to_string(++counter) + "_" +
                           std::to_string(GetTickCount() & 0xFFFF);
        if (CreateDirectoryA(path.c_str(), nullptr))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::string();
    }
}

// Contents go first, because RemoveDirectoryA removes only empty folders.
void remove_tree(const std::string &path) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string n = fd.cFileName;
            if (n == "." || n == "..")
                continue;
            std::string full = path + "\\" + n;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(full);
            } else {
                // A read-only file cannot be deleted until that attribute is cleared.
                SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
}

// A file that cannot be opened and an empty file both give an empty string.
std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    std::fclose(f);
    return out;
}

bool write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and a failure to flush buffered bytes at
    // closing also yields false.
    return std::fclose(f) == 0 && ok;
}

// Folders count as existing too.
bool file_exists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..")
            names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    // The search order depends on the file system, so sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace syss_test
