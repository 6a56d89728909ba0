#include "core/error.hpp"

namespace bookglass {

std::vector<std::string> Error::causes() const {
    std::vector<std::string> out;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
        out.push_back(e->message());
    }
    return out;
}

std::string Error::one_line() const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
        out += ": ";
        out += e->message();
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message_;
    const auto chain = causes();
    if (!chain.empty()) {
        out += "\n\nCaused by:";
        if (chain.size() == 1) {
            out += "\n    " + chain.front();
        } else {
            for (std::size_t i = 0; i < chain.size(); ++i) {
                out += "\n    " + std::to_string(i) + ": " + chain[i];
            }
        }
    }
    return out;
}

}  // namespace bookglass
