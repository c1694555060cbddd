// A file that stands in for the system log of the test process, so that a
// test can read what the error module wrote.
#pragma once

#include "syss/error.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class LogCapture {
public:
    LogCapture() {
        ERROR_init_module_no_log_file();
        dir_ = syss_test::make_temp_dir("log");
        path_ = dir_ + "\\capture.log";
        file_ = std::fopen(path_.c_str(), "w+");
        saved_ = ERROR_system_log;
        ERROR_system_log = file_;
    }
    ~LogCapture() {
        ERROR_system_log = saved_;
        if (file_)
            std::fclose(file_);
        syss_test::remove_tree(dir_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool ok() const { return file_ != nullptr; }
    // Everything written since the last call, with LF line ends.
    std::string take() {
        std::fflush(file_);
        std::string all = syss_test::lf(syss_test::read_file(path_));
        std::string fresh = all.substr(taken_ < all.size() ? taken_ : all.size());
        taken_ = all.size();
        return fresh;
    }

private:
    std::string dir_, path_;
    FILE *file_ = nullptr;
    FILE *saved_ = nullptr;
    size_t taken_ = 0;
};
