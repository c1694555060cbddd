// Whole-program tests of envprobe.exe: each runs the real program in a
// scratch folder with its own arguments and environment and checks what it
// prints, its exit code, and that no file of the folder changed.
#include "support/child.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using syss_test::ProcessResult;

namespace {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The path is joined by the compiler from two adjacent literals, so ENVPROBE_RELATIVE_PATH must be
// defined as a string literal, relative to the folder of the test program.
std::string envprobe_exe() {
    return syss_test::self_dir() + "\\" ENVPROBE_RELATIVE_PATH;
}

// An empty result counts as a missing fixture. The failure is not fatal: the caller goes on with
// empty bytes, and its later checks may fail as a result.
std::string fixture_bytes(const std::string &name) {
    std::string bytes = syss_test::read_file(syss_test::self_dir() + "\\" + name);
    EXPECT_FALSE(bytes.empty()) << "fixture " << name << " is missing";
    return bytes;
}

// The sum of the bytes modulo 32768, computed independently of the program.
int byte_sum(const std::string &bytes) {
    // Bytes are added as unsigned values, so 0xFF counts as 255 and not as -1. Reducing at each
    // step keeps the sum small for a file of any length. For "abc" it is 97 + 98 + 99 = 294, the
    // number the option tests expect.
    int sum = 0;
    for (unsigned char c : bytes)
        sum = (sum + c) % 32768;
    return sum;
}

// Host name given to each run unless a test changes COMPUTERNAME, so the first output line does
// not depend on the machine.
const char kHost[] = "PROBEHOST";

// The host and version lines that start every run.
std::string startup_lines(const std::optional<std::string> &host = std::string(kHost)) {
    // The version is asked from the running system, so the expected line follows the machine the
    // tests run on. The size field must be set before the call, because Windows uses it to tell
    // which form of the structure it was given.
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    EXPECT_TRUE(GetVersionExA(&v));
    char version[256];
    std::snprintf(version, sizeof version, "Windows NT Version %d.%d %s\n",
                  static_cast<int>(v.dwMajorVersion), static_cast<int>(v.dwMinorVersion),
                  v.szCSDVersion);
    // Without a host the whole line is left out, not printed with an empty name.
    return (host ? "Hostname:" + *host + "\n" : std::string()) + version;
}

// Printed once the registry head has been accepted and before the first verdict; the runs that
// fail on the head do not show it.
const char kChecking[] = "\n\n\nChecking libraries ...\n\n\n";
// Expected between the start-up lines and the checking line when NUMBER_OF_PROCESSORS is 2.
const char kDual[] = "WARNING WARNING DUAL PROCESSOR - Please check carefully !!!\n";
// Follows the registry errors in RegistryHead, except the one for a key that may not be read.
const char kHint[] = "Exceed may not be properly installed.\n";

// A scratch folder that is the working directory of the runs of one test.
class Sandbox {
public:
    Sandbox() : dir_(syss_test::make_temp_dir("envprobe")) { EXPECT_FALSE(dir_.empty()); }
    ~Sandbox() { syss_test::remove_tree(dir_); }
    // The destructor removes the folder, so a copy would delete it while the other object still
    // uses it.
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const { return dir_ + "\\" + rel; }

    // Writes a file, creating the folders on its way.
    void write(const std::string &rel, const std::string &bytes) const {
        for (size_t slash = rel.find('\\'); slash != std::string::npos;
             slash = rel.find('\\', slash + 1))
            CreateDirectoryA(path(rel.substr(0, slash)).c_str(), nullptr);
        EXPECT_TRUE(syss_test::write_file(path(rel), bytes)) << rel;
    }

    // Every file below the folder with its bytes.
    std::map<std::string, std::string> snapshot() const {
        // The map is keyed by path relative to the sandbox, so two snapshots compare equal when
        // the same files hold the same bytes.
        std::map<std::string, std::string> files;
        collect("", files);
        return files;
    }

private:
    // Walks the folders depth first. Only files get an entry; an empty folder leaves no trace in
    // the map.
    void collect(const std::string &rel, std::map<std::string, std::string> &files) const {
        // An empty rel stands for the sandbox itself and must not go through path(), which would
        // add a trailing backslash.
        std::string here = rel.empty() ? dir_ : path(rel);
        for (const std::string &name : syss_test::list_dir(here)) {
            std::string child = rel.empty() ? name : rel + "\\" + name;
            DWORD attributes = GetFileAttributesA(path(child).c_str());
            // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test, so it is
            // ruled out first. An entry whose attributes cannot be read is then recorded like a
            // file.
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                collect(child, files);
            else
                files[child] = syss_test::read_file(path(child));
        }
    }

    std::string dir_;
};

// Runs envprobe in the sandbox as host PROBEHOST with one x86 processor,
// then the given environment changes. Checks that every line end on the
// standard output is CR LF, that nothing went to standard error and that no
// file changed; the output comes back with LF line ends.
ProcessResult run_envprobe(const Sandbox &box, const std::vector<std::string> &args,
                           const EnvChanges &env = {}) {
    // The working directory is the sandbox, so relative names such as config.ver, lib and
    // winver.cmd are looked up there.
    syss_test::RunOptions opt;
    opt.cwd = box.dir();
    opt.env = {{"COMPUTERNAME", std::string(kHost)},
               {"PROCESSOR_ARCHITECTURE", std::string("x86")},
               {"NUMBER_OF_PROCESSORS", std::string("1")}};
    // The changes of the test come after the defaults, and the tests count on the later entry
    // winning: the dual processor cases add a second NUMBER_OF_PROCESSORS with the value 2.
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    // Taken right before the run, after the test has written its files, so that a difference can
    // only have arisen during the run.
    auto before = box.snapshot();
    ProcessResult r = syss_test::run_process(envprobe_exe(), args, opt);
    // Compares names and contents, so a file that was added, removed or rewritten fails the test.
    // These checks are not fatal, and the result is still returned for the caller to compare.
    EXPECT_EQ(box.snapshot(), before) << "the run changed the files of its folder";
    EXPECT_EQ(r.err, "");
    std::string out = syss_test::lf(r.out);
    EXPECT_EQ(out.find('\r'), std::string::npos) << "a line end without CR LF";
    r.out = out;
    return r;
}

// The stand-in version window: the command interpreter finds winver.cmd in
// the working directory first; it types winver.txt, whose lines are a short
// one, one of exactly 79 characters, one of 100 and a last one without a
// line end.
const std::string kWinverText = "Version window\r\n" + std::string(79, 'w') + "\r\n" +
                                std::string(100, 'v') + "\r\nno line end";
// Each piece of at most 79 characters (a line with its line end, or a
// part of one) is printed with a line end of its own.
const std::string kWinverOutput = "Version window\n\n" + std::string(79, 'w') + "\n" + "\n\n" +
                                  std::string(79, 'v') + "\n" + std::string(21, 'v') + "\n\n" +
                                  "no line end\n";

void add_winver(const Sandbox &box) {
    // The @ keeps the command interpreter from echoing the command line, which would otherwise
    // show up in the output.
    box.write("winver.cmd", "@type winver.txt\r\n");
    // The lengths are chosen around the 79-character piece. The line of 79 fills one piece
    // exactly, so its line end becomes a piece of its own and two line ends follow. The line of
    // 100 splits into 79 and 21, and the last piece gets the line end it lacks.
    box.write("winver.txt", kWinverText);
}

// Expected after the start-up lines when -help is given. The text does not list -strict, which the
// program also takes.
const std::string kHelp =
    "\nenvprobe [-nowin] [-f configuration file] [-c file to be checksumed]\n\n"
    "-f\t Specify configuration file\n"
    "-c\t Specify file to be checksumed\n"
    "-nowin\t Don't popup the configuration window\n";

// A registry key of the test under HKEY_CURRENT_USER, removed with all its
// sub-keys at the end.
class TestKey {
public:
    // The process number and a counter make the name unique, so test programs running side by
    // side, and several keys within one of them, do not share values.
    TestKey() {
        static int counter = 0;
        name_ = "Software\\envprobe" + std::to_string(GetCurrentProcessId()) + "_" +
                std::to_string(++counter);
        HKEY key;
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The handle is not kept: the other methods open what they need by path, and no open
        // handle is left when the key is deleted.
        RegCloseKey(key);
    }
    ~TestKey() { delete_tree(HKEY_CURRENT_USER, name_); }
    // The destructor deletes the key, so a copy would remove it from under the other object.
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;

    const std::string &name() const { return name_; }
    std::string sub(const std::string &rel) const { return name_ + "\\" + rel; }

    // Opens the sub-key or creates it, so values can be added to the same sub-key by repeated
    // calls. ASSERT_EQ leaves this method only; the calling test goes on.
    void set(const std::string &rel, const std::string &value, DWORD type,
             const std::string &data) const {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, sub(rel).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The data is stored byte for byte with its size, so the caller must include the
        // terminating zero for a string type and pass four bytes for a REG_DWORD.
        EXPECT_EQ(RegSetValueExA(key, value.c_str(), 0, type,
                                 reinterpret_cast<const BYTE *>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Adds the terminating zero, which the size of a REG_SZ value is meant to count.
    void set_string(const std::string &rel, const std::string &value,
                    const std::string &text) const {
        set(rel, value, REG_SZ, text + '\0');
    }

    // Creates a sub-key that nobody may read: its access list grants only
    // deletion, so that the key can still be removed at the end.
    void deny(const std::string &rel) const {
        // The key is created with full access first, because the handle needs the right to change
        // the access list.
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, sub(rel).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        PSID everyone = nullptr;
        // Builds the well-known group Everyone from one sub-authority; the seven zeros fill the
        // unused places.
        EXPECT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                             &everyone));
        // An access list must start on a DWORD boundary, which a plain byte array does not
        // promise. The 256 bytes have ample room for its single entry.
        alignas(DWORD) BYTE acl_bytes[256];
        PACL acl = reinterpret_cast<PACL>(acl_bytes);
        EXPECT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
        // With a list present, whatever it does not grant is refused. DELETE alone makes an
        // attempt to open the key for reading fail with error 5, which the test expects in the
        // output.
        EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, DELETE, everyone));
        SECURITY_DESCRIPTOR sd;
        EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        // The first flag says that a list is present and the last one that it was set explicitly.
        // Present with a null list would mean the opposite: full access for everyone.
        EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
        RegCloseKey(key);
        // The SID can go now, since the entry in the access list holds its own copy.
        FreeSid(everyone);
    }

    // The same key seen under HKEY_USERS: "<user>\Software\...".
    std::string under_users() const {
        // HKEY_USERS has one sub-key per loaded user. Rather than working out the current user's
        // identifier, this tries the name of the test key under each of them; the name is unique,
        // so the first one that opens is the right one.
        char user[256];
        for (DWORD i = 0;; ++i) {
            // Set again on each pass, because RegEnumKeyExA replaces it with the length of the
            // name it returned.
            DWORD size = sizeof user;
            if (RegEnumKeyExA(HKEY_USERS, i, user, &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            std::string candidate = std::string(user) + "\\" + name_;
            HKEY key;
            if (RegOpenKeyExA(HKEY_USERS, candidate.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
                RegCloseKey(key);
                return candidate;
            }
        }
        // Reached when the enumeration ends without a hit. The failure is recorded, and the empty
        // string makes the case built from it fail as well.
        ADD_FAILURE() << "the current user's key is not found under HKEY_USERS";
        return std::string();
    }

private:
    // RegDeleteKeyA refuses a key that still has sub-keys, so the children go first.
    static void delete_tree(HKEY parent, const std::string &name) {
        HKEY key;
        // A key made by deny() cannot be opened with full access. The enumeration is then skipped
        // and the key goes straight to RegDeleteKeyA, for which its DELETE right is there.
        if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            char child[256];
            for (;;) {
                DWORD size = sizeof child;
                // Index 0 is asked for each time, because deleting a child moves the others down;
                // a rising index would skip every second one. The loop ends when no child is left,
                // so it relies on each call below removing its key.
                if (RegEnumKeyExA(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS)
                    break;
                delete_tree(key, child);
            }
            RegCloseKey(key);
        }
        RegDeleteKeyA(parent, name.c_str());
    }

    std::string name_;
};

// A registry head that finds the directory "exceed" in the test's key.
std::string registry_head(const TestKey &key) {
    // The three lines name the root, the sub-key and the value. The caller must have set
    // InstallDir in "Exceed" beforehand; its text becomes the directory of the blocks marked
    // REGISTRY.
    return "HKEY_CURRENT_USER\n" + key.sub("Exceed") + "\nInstallDir\n";
}

// One run of the program. The files come on top of the ones the test writes for each case.
struct OptionCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    EnvChanges env;
    // Without a value, no host line is expected at all.
    std::optional<std::string> host;
    std::string expected; // after the start-up lines
    unsigned exit_code;
};

// Each run prints the start-up lines first, even for -help. The checksums come next, then the
// version window unless -nowin is given. The configuration is read only when no checksum was asked
// for.
TEST(Envprobe, CommandLineOptions) {
    // Longer than the 79 characters the program keeps of a host name.
    const std::string long_host(100, 'h');
    // Options are compared with their case, so -NOWIN does not hold back the version window and
    // -Help prints no help. A -c without a file name asks for no checksum, so the run goes on to
    // config.ver; the case that ends this way has no such file and exits with 1.
    const std::vector<OptionCase> cases = {
        {"help: no version window, no configuration", {}, {"-help"}, {}, kHost, kHelp, 0},
        {"checksum of abc", {}, {"-nowin", "-c", "abc.txt"}, {}, kHost, "294\n", 0},
        {"one checksum per -c, 0 for a missing file",
         {},
         {"-nowin", "-c", "missing.txt", "-c", "abc.txt"},
         {},
         kHost,
         "0\n294\n",
         0},
        {"version window after the options",
         {},
         {"-c", "abc.txt"},
         {},
         kHost,
         "294\n" + kWinverOutput,
         0},
        {"options match exactly, other words are ignored",
         {},
         {"-NOWIN", "-Help", "extra", "-c", "abc.txt"},
         {},
         kHost,
         "294\n" + kWinverOutput,
         0},
        {"-c as the last word checks the configuration",
         {},
         {"-nowin", "-c"},
         {},
         kHost,
         "<ERROR> couldn't open configuration file config.ver\n\n",
         1},
        {"default configuration file", {{"config.ver", ""}}, {"-nowin"}, {}, kHost, kChecking, 0},
        {"configuration file named by -f",
         {},
         {"-nowin", "-f", "empty.ver"},
         {},
         kHost,
         kChecking,
         0},
        {"-f as the last word is ignored",
         {},
         {"-nowin", "-f", "empty.ver", "-f"},
         {},
         kHost,
         kChecking,
         0},
        {"configuration file that cannot be opened",
         {{"config.ver", ""}},
         {"-nowin", "-f", "missing.ver"},
         {},
         kHost,
         "<ERROR> couldn't open configuration file missing.ver\n\n",
         1},
        {"dual processor warning",
         {},
         {"-nowin", "-f", "empty.ver"},
         {{"NUMBER_OF_PROCESSORS", std::string("2")}},
         kHost,
         std::string(kDual) + kChecking,
         0},
        {"no host name",
         {},
         {"-nowin", "-c", "abc.txt"},
         {{"COMPUTERNAME", std::nullopt}},
         std::nullopt,
         "294\n",
         0},
        {"host name cut to 79 characters",
         {},
         {"-nowin", "-c", "abc.txt"},
         {{"COMPUTERNAME", long_host}},
         long_host.substr(0, 79),
         "294\n",
         0},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        add_winver(box);
        box.write("abc.txt", "abc");
        // A configuration without any line is accepted: it yields just the checking line and exit
        // code 0.
        box.write("empty.ver", "");
        for (const auto &[name, bytes] : c.files)
            box.write(name, bytes);
        ProcessResult r = run_envprobe(box, c.args, c.env);
        EXPECT_EQ(r.out, startup_lines(c.host) + c.expected);
        EXPECT_EQ(r.exit_code, c.exit_code);
    }
}

// A configuration that stops after its registry lines. With no blocks to check, success shows as
// the checking line alone.
struct HeadCase {
    const char *what;
    std::string config;
    std::string expected; // after the start-up lines
    unsigned exit_code;
};

TEST(Envprobe, RegistryHead) {
    TestKey key;
    key.set_string("Exceed", "InstallDir", "C:\\Exceed");
    // The length is given because the text holds zero bytes; without it the string would end after
    // the first byte. Stored low byte first, the four bytes are the number 7.
    key.set("Exceed", "Count", REG_DWORD, std::string("\x07\x00\x00\x00", 4));
    // Holds text, but under a type other than REG_SZ, which the program turns down just as it does
    // the number.
    key.set("Exceed", "Expandable", REG_EXPAND_SZ, std::string("%SystemRoot%") + '\0');
    const std::string exceed = key.sub("Exceed");
    const std::string missing = key.sub("Missing");
    // Key and value names longer than 79 characters are cut to 79: the
    // names the cut texts give exist.
    const std::string value79(79, 'n');
    // The configuration names this value with "tail" added. Only a reader that cuts the name to 79
    // characters finds it.
    key.set_string("Exceed", value79, "C:\\Exceed");
    // Fills the path up to exactly 79 characters. If the path of "Exceed" has 30, the backslash
    // and 48 letters complete it: 30 + 1 + 48 = 79.
    const std::string key79 = exceed + "\\" + std::string(79 - exceed.size() - 1, 'k');
    // set_string() expects a path below the test key, so the name of that key and the backslash
    // after it are taken off.
    key.set_string(key79.substr(key.name().size() + 1), "InstallDir", "C:\\Exceed");
    // No such key exists either whole or cut, so the run fails and shows the name it really used:
    // the first 79 characters.
    const std::string missing100 = missing + std::string(100, 'm');
    key.deny("Denied");
    const std::string denied = key.sub("Denied");
    // The number in a message is the Windows error code: 2 for a key that is not found, 5 for
    // denied access, 6 for an invalid handle. Code 6 appears where the root line is not matched
    // exactly, through trailing blanks or lower case. A missing value gives the hint alone, and a
    // head without a second and third line is accepted.
    const std::vector<HeadCase> cases = {
        {"current user", "HKEY_CURRENT_USER\n" + exceed + "\nInstallDir\n", kChecking, 0},
        {"first words of lines 2 and 3",
         "HKEY_CURRENT_USER\n  " + exceed + " rest\n\tInstallDir more words\n", kChecking, 0},
        {"users", "HKEY_USERS\n" + key.under_users() + "\\Exceed\nInstallDir\n", kChecking, 0},
        {"local machine",
         "HKEY_LOCAL_MACHINE\nSystem\\CurrentControlSet\\Control\\ComputerName\\ComputerName\n"
         "ComputerName\n",
         kChecking, 0},
        {"classes root",
         "HKEY_CLASSES_ROOT\nCLSID\\{0000002F-0000-0000-C000-000000000046}\\InprocServer32\n"
         "ThreadingModel\n",
         kChecking, 0},
        {"root line followed by blanks",
         "HKEY_LOCAL_MACHINE  \nSystem\\CurrentControlSet\nComputerName\n",
         "\nError 6 attempting open of Registry Key:System\\CurrentControlSet\n" +
             std::string(kHint),
         1},
        {"root word in lower case", "hkey_current_user\n" + exceed + "\nInstallDir\n",
         "\nError 6 attempting open of Registry Key:" + exceed + "\n" + kHint, 1},
        {"missing sub-key", "HKEY_CURRENT_USER\n" + missing + "\nInstallDir\n",
         "\nError 2 attempting open of Registry Key:" + missing + "\n" + kHint, 1},
        {"sub-key that may not be read: no installation hint",
         "HKEY_CURRENT_USER\n" + denied + "\nInstallDir\n",
         "\nError 5 attempting open of Registry Key:" + denied + "\n", 1},
        {"value of type number", "HKEY_CURRENT_USER\n" + exceed + "\nCount\n",
         "\nError reading Exceed Count Key.\nKey is not of proper type.\n" + std::string(kHint), 1},
        {"value of type expandable string", "HKEY_CURRENT_USER\n" + exceed + "\nExpandable\n",
         "\nError reading Exceed Expandable Key.\nKey is not of proper type.\n" +
             std::string(kHint),
         1},
        {"missing value", "HKEY_CURRENT_USER\n" + exceed + "\nNoSuchValue\n", kHint, 1},
        {"only a root line", "HKEY_CURRENT_USER\n", kChecking, 0},
        {"lines ending in CR LF", "HKEY_CURRENT_USER\r\n" + exceed + "\r\nInstallDir\r\n",
         kChecking, 0},
        {"value name cut to 79 characters",
         "HKEY_CURRENT_USER\n" + exceed + "\n" + value79 + "tail\n", kChecking, 0},
        {"key name cut to 79 characters", "HKEY_CURRENT_USER\n" + key79 + "tail\nInstallDir\n",
         kChecking, 0},
        {"missing key reported with its cut name",
         "HKEY_CURRENT_USER\n" + missing100 + "\nInstallDir\n",
         "\nError 2 attempting open of Registry Key:" + missing100.substr(0, 79) + "\n" + kHint, 1},
    };
    for (const HeadCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        // No version window is set up, since these runs all pass -nowin.
        box.write("config.ver", c.config);
        ProcessResult r = run_envprobe(box, {"-nowin"});
        EXPECT_EQ(r.out, startup_lines() + c.expected);
        EXPECT_EQ(r.exit_code, c.exit_code);
    }
}

// The scenario: a registry head, a directory from a variable whose value
// holds a blank, the registry directory, and blocks for every verdict.
struct ScenarioCase {
    // Text for NUMBER_OF_PROCESSORS; "2" brings the DUAL and DUALINVALID lines into play.
    const char *processors;
    // Adds -strict, which makes a missing OPTIONAL file show up as a warning.
    bool strict;
};

TEST(Envprobe, ConfigurationScenario) {
    TestKey key;
    // A relative directory, so the REGISTRY block is looked up in the exceed folder of the
    // sandbox.
    key.set_string("Exceed", "InstallDir", "exceed");
    const std::string dll = fixture_bytes("envprobe_version_us.dll");
    const std::string sum = std::to_string(byte_sum(dll));
    // One off from the true checksum and wrapped to stay below 32768: 32767 becomes 0. It
    // therefore differs from the real sum whatever the fixture holds.
    const std::string other_sum = std::to_string((byte_sum(dll) + 1) % 32768);
    // A block starts with a line of file name, kind and directory. Its version lines give version,
    // checksum, status, processor and message, and "<>" closes it. The same DLL is used under each
    // name, so the verdicts differ through the configuration alone.
    const std::string config = registry_head(key) +
                               // A checksum mismatch, then a match; a line for another processor.
                               "good.dll CRITICAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               other_sum +
                               " VALID x86 Older build\n"
                               "1.2.3.4 " +
                               sum +
                               " VALID x86 Current build\n"
                               "1.2.3.4 " +
                               sum +
                               " INVALID ALPHA Other processor\n"
                               "<>\n"
                               "bad.dll OPTIONAL REGISTRY\n"
                               "1.2.3.4 " +
                               sum +
                               " INVALID x86 Known to crash\n"
                               "<>\n"
                               "missing.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " INVALID x86 Never compared\n"
                               "<>\n"
                               "dual.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " DUAL x86 Fine on two processors\n"
                               "<>\n"
                               "dualbad.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " DUALINVALID x86 Broken on two processors\n"
                               "<>\n"
                               // Lines for another processor only: never recorded.
                               "alpha.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " VALID ALPHA Alpha build\n"
                               "<>\n"
                               // A match, then a version mismatch: still matched.
                               "reverse.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " VALID x86 First line matches\n"
                               "1.2.3.5 " +
                               sum +
                               " VALID x86 Other version\n"
                               "<>\n"
                               // A status word in lower case matches, prints nothing.
                               "lower.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " valid x86 Lower case\n"
                               "<>\n"
                               // A line of four words is no version line; the last block has no
                               // end line.
                               "unknown.dll OPTIONAL %EP_LIB%\n"
                               "1.2.3.4 " +
                               sum +
                               " VALID x86\n"
                               "9.9.9.9 " +
                               sum + " VALID x86 Mismatch only\n";
    // Only the first word counts: %EP_LIB% leads to the lib folder.
    const EnvChanges lib = {{"EP_LIB", std::string("lib and more words")}};

    for (const ScenarioCase &c : {ScenarioCase{"1", false}, ScenarioCase{"1", true},
                                  ScenarioCase{"2", false}, ScenarioCase{"2", true}}) {
        SCOPED_TRACE(std::string("processors ") + c.processors + (c.strict ? ", strict" : ""));
        Sandbox box;
        box.write("config.ver", config);
        // missing.dll is left out on purpose; alpha.dll and lower.dll exist but must not show up
        // in the output.
        for (const char *name : {"good.dll", "dual.dll", "dualbad.dll", "alpha.dll", "reverse.dll",
                                 "lower.dll", "unknown.dll"})
            box.write(std::string("lib\\") + name, dll);
        box.write("exceed\\bad.dll", dll);
        const bool dual = std::string(c.processors) == "2";
        std::string expected = startup_lines();
        if (dual)
            expected += kDual;
        expected += kChecking;
        // The first version line of the block has the wrong checksum and is passed over; the
        // message comes from the second line, which matches.
        expected += "Verified ... lib\\good.dll(1.2.3.4): Current build\n\n";
        expected += "<ERROR> Invalid version of exceed\\bad.dll(1.2.3.4): Known to crash\n\n";
        // A missing OPTIONAL file is passed over in silence without -strict.
        if (c.strict)
            expected += "<WARNING> couldn't find lib\\missing.dll\n\n";
        // With one processor these two files get no line at all, although version and checksum
        // match.
        if (dual) {
            expected += "Verified ... lib\\dual.dll(1.2.3.4): Fine on two processors\n\n";
            expected += "<ERROR> Invalid version of lib\\dualbad.dll(1.2.3.4): Broken on two "
                        "processors\n\n";
        }
        expected += "Verified ... lib\\reverse.dll(1.2.3.4): First line matches\n\n";
        expected += "<WARNING> Unknown version of lib\\unknown.dll(1.2.3.4)\n\n";

        EnvChanges env = lib;
        // Comes after the default of 1 that run_envprobe() sets, and replaces it.
        env.push_back({"NUMBER_OF_PROCESSORS", std::string(c.processors)});
        std::vector<std::string> args = {"-nowin"};
        if (c.strict)
            args.push_back("-strict");
        ProcessResult r = run_envprobe(box, args, env);
        EXPECT_EQ(r.out, expected);
        // The INVALID match of bad.dll occurs in all four runs, so the exit code is 1 even with
        // one processor and without -strict.
        EXPECT_EQ(r.exit_code, 1u);
    }
}

TEST(Envprobe, MissingCriticalFileEndsTheRun) {
    TestKey key;
    key.set_string("Exceed", "InstallDir", "exceed");
    const std::string dll = fixture_bytes("envprobe_version_us.dll");
    const std::string sum = std::to_string(byte_sum(dll));
    Sandbox box;
    // The three blocks show where the run stops: one with a finding that would be held back to the
    // end, the missing critical file, and one with an error that would follow.
    box.write("config.ver", registry_head(key) +
                                "unknown.dll OPTIONAL lib\n"
                                "9.9 " +
                                sum +
                                " VALID x86 Would be reported at the end\n"
                                "<>\n"
                                "gone.dll CRITICAL lib\n"
                                "1.2.3.4 " +
                                sum +
                                " VALID x86 Never compared\n"
                                "<>\n"
                                "bad.dll CRITICAL lib\n"
                                "1.2.3.4 " +
                                sum +
                                " INVALID x86 Never reached\n"
                                "<>\n");
    // Both neighbours of gone.dll exist, so their absence from the output comes from the early end
    // and not from missing files.
    box.write("lib\\unknown.dll", dll);
    box.write("lib\\bad.dll", dll);
    ProcessResult r = run_envprobe(box, {"-nowin"});
    // The missing file is reported without -strict because it is CRITICAL. The held-back warning
    // for unknown.dll is lost, and bad.dll is not examined.
    EXPECT_EQ(r.out, startup_lines() + kChecking + "<ERROR> couldn't find lib\\gone.dll\n\n");
    EXPECT_EQ(r.exit_code, 1u);
}

// The file version comes from the US English, code page 1252 string table
// only, cut to 19 characters; a file without one has an empty version.
TEST(Envprobe, FileVersionFromTheVersionResource) {
    TestKey key;
    key.set_string("Exceed", "InstallDir", "exceed");
    std::string config = registry_head(key);
    // Pairs of the name in the sandbox and the fixture that supplies its bytes.
    const std::pair<const char *, const char *> fixtures[] = {
        {"us.dll", "envprobe_version_us.dll"},
        {"long.dll", "envprobe_version_long.dll"},
        {"unicode.dll", "envprobe_version_unicode.dll"},
        {"none.dll", "envprobe_no_version.dll"}};
    Sandbox box;
    for (const auto &[name, fixture] : fixtures) {
        box.write(std::string("lib\\") + name, fixture_bytes(fixture));
        // Version 0.0 fits none of the fixtures, so each file ends in an unknown-version warning,
        // and that warning shows in brackets the version the program has read.
        config += std::string(name) + " CRITICAL lib\n0.0 0 VALID x86 Never matches\n<>\n";
    }
    box.write("config.ver", config);
    ProcessResult r = run_envprobe(box, {"-nowin"});
    EXPECT_EQ(r.out, startup_lines() + kChecking +
                         "<WARNING> Unknown version of lib\\us.dll(1.2.3.4)\n\n"
                         "<WARNING> Unknown version of lib\\long.dll(10.20.30.40-build-0)\n\n"
                         "<WARNING> Unknown version of lib\\unicode.dll()\n\n"
                         "<WARNING> Unknown version of lib\\none.dll()\n\n");
    // Unknown versions are warnings and leave the exit code at 0, even for CRITICAL files.
    EXPECT_EQ(r.exit_code, 0u);
}

// Where a listed file is looked for: each header's directory text and the
// path that "-strict" reports for the missing file x.dll.
struct DirectoryCase {
    std::string header_rest; // kind and directory after the file name
    std::string path;
};

TEST(Envprobe, DirectoryOfABlock) {
    // Longer than the whole path the program keeps. The expected path is 79 letters, with no room
    // left for the file name.
    const std::string long_value(100, 'L');
    // A directory of 60 characters written out in the header. It is cut to 51, and the file name
    // still follows it.
    const std::string long_word = "d" + std::string(59, '2');
    // The values cover a blank, a tab, blanks alone, characters special to the command
    // interpreter, and a variable removed from the environment. If EP_CMD were run through an
    // interpreter, the out.txt it would create would also fail the snapshot check.
    const EnvChanges env = {{"EP_A", std::string("one two")},
                            {"EP_DIR", std::string("C:\\dir")},
                            {"EP_B", std::string("bee")},
                            {"EP_BLANK", std::string("  ")},
                            {"EP_TAB", std::string("a\tb")},
                            {"EP_LONG", long_value},
                            {"EP_CMD", std::string("a&b|c>out.txt")},
                            {"EP_UNSET", std::nullopt}};
    // Variable names are matched without regard to case. An unset one stays in the path as
    // written, and a percent sign without a partner is kept. A value is used up to its first blank
    // or tab, so one of blanks alone gives no directory, as does a header without one.
    const std::vector<DirectoryCase> cases = {
        {" OPTIONAL lib", "lib\\x.dll"},
        {" OPTIONAL %EP_A%", "one\\x.dll"},
        {" OPTIONAL %EP_DIR%\\sub", "C:\\dir\\sub\\x.dll"},
        {" OPTIONAL %ep_dir%", "C:\\dir\\x.dll"},
        {" OPTIONAL %EP_UNSET%\\lib", "%EP_UNSET%\\lib\\x.dll"},
        {" OPTIONAL %EP_UNSET%%EP_B%", "%EP_UNSET%bee\\x.dll"},
        {" OPTIONAL %EP_B%%EP_B%\\50%", "beebee\\50%\\x.dll"},
        {" OPTIONAL %%", "%%\\x.dll"},
        {" OPTIONAL %EP_TAB%", "a\\x.dll"},
        {" OPTIONAL %EP_BLANK%", "x.dll"},
        {" OPTIONAL", "x.dll"},
        {"", "x.dll"},
        {" OPTIONAL %EP_CMD%", "a&b|c>out.txt\\x.dll"},
        {" OPTIONAL %EP_LONG%", long_value.substr(0, 79)},
        {" OPTIONAL " + long_word, long_word.substr(0, 51) + "\\x.dll"},
    };
    TestKey key;
    key.set_string("Exceed", "InstallDir", "exceed");
    std::string config = registry_head(key);
    std::string expected = startup_lines() + kChecking;
    // All cases share one run: each adds a block to the configuration and the matching warning to
    // the output, in the same order. x.dll does not exist in any of the places, so -strict reports
    // each path.
    for (const DirectoryCase &c : cases) {
        config += "x.dll" + c.header_rest + "\n1.0 0 VALID x86 Passed over\n<>\n";
        expected += "<WARNING> couldn't find " + c.path + "\n\n";
    }
    Sandbox box;
    box.write("config.ver", config);
    ProcessResult r = run_envprobe(box, {"-nowin", "-strict"}, env);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.exit_code, 0u);
}

// A file that can be opened is present, whatever its checksum: an empty
// file and files whose bytes sum to a multiple of 32768 have checksum 0 and
// are compared with their version lines.
TEST(Envprobe, PresenceIsDecidedByOpening) {
    TestKey key;
    key.set_string("Exceed", "InstallDir", "exceed");
    std::string zero = fixture_bytes("envprobe_version_us.dll");
    // Appends bytes worth 255 each, as many as fit into what is missing up to the next multiple of
    // 32768. With a sum of 32000, 768 are missing, so three bytes add 765.
    zero += std::string(static_cast<size_t>((32768 - byte_sum(zero)) % 32768 / 255), '\xff');
    // The sum is taken again after the padding, and the remainder goes into one last byte: 3 in
    // the example. It is below 255, so it fits. The bytes follow the end of the DLL, and its
    // version can still be read.
    zero += static_cast<char>((32768 - byte_sum(zero)) % 32768);
    // Stops the test here if the padding is wrong, since the results below would then mean
    // nothing.
    ASSERT_EQ(byte_sum(zero), 0);
    Sandbox box;
    box.write("lib\\empty.dat", "");
    // 32768 bytes of value 1 add up to 32768, which wraps to 0.
    box.write("lib\\ones.dat", std::string(32768, '\x01'));
    box.write("lib\\zero.dll", zero);
    box.write("config.ver", registry_head(key) + "empty.dat CRITICAL lib\n"
                                                 "1.0 0 VALID x86 Empty file\n"
                                                 "<>\n"
                                                 "ones.dat CRITICAL lib\n"
                                                 "1.0 0 VALID x86 All ones\n"
                                                 "<>\n"
                                                 "zero.dll CRITICAL lib\n"
                                                 "1.2.3.4 0 VALID x86 Bytes sum to zero\n"
                                                 "<>\n");
    ProcessResult r = run_envprobe(box, {"-nowin", "-strict"});
    // The checksum 0 matches in all three blocks. The DLL also has the listed version and is
    // verified; the other two have no version to match 1.0 and are unknown. Those warnings come
    // after the verdict for zero.dll although their blocks stand before it.
    EXPECT_EQ(r.out, startup_lines() + kChecking +
                         "Verified ... lib\\zero.dll(1.2.3.4): Bytes sum to zero\n\n"
                         "<WARNING> Unknown version of lib\\empty.dat()\n\n"
                         "<WARNING> Unknown version of lib\\ones.dat()\n\n");
    EXPECT_EQ(r.exit_code, 0u);

    r = run_envprobe(box, {"-nowin", "-c", "lib\\ones.dat", "-c", "lib\\empty.dat"});
    // The same 0 that a missing file gives, which is why the checksum cannot decide whether a file
    // is there.
    EXPECT_EQ(r.out, startup_lines() + "0\n0\n");
}

// Texts longer than their fields are cut: the registry text, a file name,
// the file version and a version line's version, the message; a table of
// more than 50 checked files keeps them all.
TEST(Envprobe, LongTextsAreCutToTheirFields) {
    TestKey key;
    // Far longer than a path, so that nothing but the start of the registry text can show up in
    // the warning.
    const std::string registry_text = "r" + std::string(599, '3');
    key.set_string("Exceed", "InstallDir", registry_text);
    const std::string dll = fixture_bytes("envprobe_version_long.dll");
    const std::string sum = std::to_string(byte_sum(dll));
    const std::string message = "m" + std::string(99, '4');
    // The first two blocks have no version lines; with -strict their missing files are reported
    // all the same, which makes the cut path and the cut file name visible.
    std::string config = registry_head(key) +
                         "registry.dll OPTIONAL REGISTRY\n<>\n"
                         "abcdefghijklmnopqrstuvwxyz.dll OPTIONAL lib\n<>\n"
                         "long.dll CRITICAL lib\n"
                         "10.20.30.40-build-0123456789 " +
                         sum + " VALID x86 " + message +
                         "\n"
                         "<>\n";
    // The file name keeps 19 characters, a to s, and loses its extension. The listed version
    // matches because it is cut to the same 19 characters as the one in the file. The message
    // keeps 80 characters, and just one line end follows it instead of the usual two, because its
    // own was cut off with the rest.
    std::string expected =
        startup_lines() + kChecking + "<WARNING> couldn't find " + registry_text.substr(0, 79) +
        "\n\n" + "<WARNING> couldn't find lib\\abcdefghijklmnopqrs\n\n" +
        "Verified ... lib\\long.dll(10.20.30.40-build-0): " + message.substr(0, 80) + "\n";
    Sandbox box;
    box.write("lib\\long.dll", dll);
    // 55 files pass the mark of 50. Each has the right checksum but no version, so each must give
    // its own warning, in the order of the configuration.
    for (int i = 1; i <= 55; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.txt", i);
        box.write(std::string("lib\\") + name, "abc");
        config += std::string(name) + " CRITICAL lib\n1.0 294 VALID x86 No version\n<>\n";
        expected += "<WARNING> Unknown version of lib\\" + std::string(name) + "()\n\n";
    }
    box.write("config.ver", config);
    ProcessResult r = run_envprobe(box, {"-nowin", "-strict"});
    EXPECT_EQ(r.out, expected);
    // Missing OPTIONAL files and unknown versions are warnings only, however many there are.
    EXPECT_EQ(r.exit_code, 0u);
}

} // namespace
