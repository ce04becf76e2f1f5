#pragma once

// The tunnel configuration the loopback service gives below ".../tun/", shaped as a real
// one: the tun inbound that captures traffic (the tunnel service runs no other), and DNS servers, outbounds and a route that reach the
// network.
inline constexpr const char* wintest_tun_config = R"({
  "log": {"level": "warn"},
  "dns": {"servers": [{"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "detour": "proxy"}],
          "final": "dns-remote"},
  "inbounds": [
    {"type": "tun", "tag": "tun-in", "interface_name": "nivro", "address": ["172.19.0.1/30"],
     "auto_route": true, "strict_route": true, "stack": "mixed"}
  ],
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "de.example.invalid", "server_port": 443,
     "uuid": "a3482e88-686a-4a58-8126-99c9df64b7bf"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [{"process_name": ["cs2.exe"], "outbound": "proxy"}], "final": "direct",
            "auto_detect_interface": true}
})";
