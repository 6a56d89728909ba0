#include "app/run_loop.hpp"

int main(int argc, char** argv) {
    return bookglass::run_program(argc, argv);
}
