// Compiled into every test program. The tests point HOME at folders of their own; an
// XDG_CONFIG_HOME from the user's desktop would send the settings file past them, to the user's
// real one, and a program the tests start inherits this environment. So the tests run without
// it, however they are started.
#include <cstdlib>

namespace {

const bool xdg_config_home_cleared = [] {
    ::unsetenv("XDG_CONFIG_HOME");
    return true;
}();

}  // namespace
