#include <cstdio>

#include "version.hpp"

int main() {
    std::printf("bookglass %s\n", bookglass::version_text);
    return 0;
}
