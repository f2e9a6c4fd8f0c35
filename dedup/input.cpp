// Opening inputs, reading them whole or by lines.
#include "dedup/input.hpp"

#include <cerrno>
#include <cstring>

namespace vorn::dedup {

File open_input(const std::string& name) {
    if (name == "-") return File(stdin);
    return File(std::fopen(name.c_str(), "rb"));
}

std::string io_error(const std::string& name, const char* what, int err) {
    return name + ": " + what + ": " + std::strerror(err);
}

bool LineReader::next(std::string& line) {
    for (;;) {
        std::size_t nl = buf_.find('\n', scanned_);
        if (nl != std::string::npos) {
            line.assign(buf_, pos_, nl - pos_);
            pos_ = scanned_ = nl + 1;
            return true;
        }
        if (eof_) {
            if (pos_ == buf_.size()) return false;
            line.assign(buf_, pos_);
            pos_ = scanned_ = buf_.size();
            return true;
        }
        buf_.erase(0, pos_);
        scanned_ = buf_.size();
        pos_ = 0;
        char chunk[1 << 16];
        std::size_t n = std::fread(chunk, 1, sizeof chunk, f_);
        if (n == 0) eof_ = true;
        buf_.append(chunk, n);
    }
}

std::optional<std::string> read_file(const std::string& name, std::string& error) {
    File f = open_input(name);
    if (!f) {
        error = io_error(name, "cannot open", errno);
        return std::nullopt;
    }
    std::string data;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
    if (std::ferror(f.get()) != 0) {
        error = io_error(name, "cannot read", errno);
        return std::nullopt;
    }
    return data;
}

}  // namespace vorn::dedup
