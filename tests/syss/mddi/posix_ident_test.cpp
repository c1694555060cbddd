// Login name and system identification.
#include "syss/posix.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::string windows_user_name() {
    char name[256];
    DWORD size = sizeof name;
    // A failed call yields an empty string, which the login test rejects before it compares
    // anything.
    return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

std::string windows_computer_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name) : std::string("<nodename>");
}

} // namespace

TEST(PosixIdent, UnameFillsFiveFixedWidthFields) {
    struct utsname u;
    // The fill leaves no zero byte behind, so the terminator that memchr finds below must have
    // been written by uname.
    std::memset(&u, 'x', sizeof u);
    uname(&u);

    DWORD v = GetVersion();
    // The low byte of the version is the major number and the next byte the minor one: 4 and 0
    // give "4.0".
    std::string release = std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF);
    // The nodename row cuts the computer name to 13 characters, because the 14th byte of the field
    // holds the terminator.
    struct {
        const char *field;
        const char *got;
        std::string want;
    } rows[] = {
        {"sysname", u.sysname, "Windows NT"},
        {"nodename", u.nodename, windows_computer_name().substr(0, 13)},
        {"release", u.release, release},
        {"version", u.version, ""},
        {"machine", u.machine, "Intel x86"},
    };
    for (const auto &r : rows) {
        // Each text ends inside its own 14-byte field.
        ASSERT_NE(std::memchr(r.got, '\0', POSIX_UTSNAME_LENGTH), nullptr) << r.field;
        EXPECT_EQ(std::string(r.got), r.want) << r.field;
    }
    // The sum also shows that no padding sits between or after the fields.
    EXPECT_EQ(sizeof u, 5u * 14u);
    EXPECT_EQ(std::string(u.release), "4.0"); // the test prefix reports NT 4.0
}

TEST(PosixIdent, CuseridReturnsTheLoginName) {
    std::string user = windows_user_name();
    ASSERT_FALSE(user.empty());

    char *first = cuserid(nullptr);
    char *second = cuserid(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second); // one static buffer
    EXPECT_EQ(std::string(first), user);

    char mine[POSIX_LOGIN_NAME_SIZE];
    std::memset(mine, 'x', sizeof mine);
    // Given a buffer, cuserid fills it and returns that same pointer rather than its static one.
    EXPECT_EQ(cuserid(mine), mine);
    EXPECT_EQ(std::string(mine), user);
}
