// Where a WebSocket connection goes, already checked: what ws_connect needs and nothing more.
// Reading a URL into one is the relay's business (relay/relay_protocol.hpp), so that the
// connection layer knows no URL rule of anyone's.
#pragma once

#include <string>

namespace bookglass::net {

struct WsUrl {
    bool tls = false;
    std::string host;    // without the brackets of an IPv6 literal
    std::string port;    // the scheme's default when the URL names none
    std::string target;  // path and query, "/" when empty
};

}  // namespace bookglass::net
