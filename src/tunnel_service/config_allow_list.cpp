#include "tunnel_service/config_allow_list.h"

// The table. Every member here was checked in the engine's source (sing-box 1.13.2,
// option/*.go and what reads each option) to do no more than carry, route or resolve
// the tunnel's traffic. Left out, whatever else they do, is every member that makes the
// engine, which runs as SYSTEM:
// - read or write a file or folder (log output, *_path, rule sets of type local, cache
//   files, certificate stores, masquerade folders, DHCP lease files, hosts files);
// - run a program or load a library (tor, naive, the v2ray-plugin's cert option);
// - listen or serve (every inbound but tun, the experimental APIs, services, endpoints);
// - download or keep state (remote rule sets, geoip/geosite databases, ACME);
// - change the machine's settings (ntp's system clock, tun's platform system proxy,
//   Linux nftables redirects, network namespaces, protect sockets).
// Types are compared exactly and names as the engine folds them (config_policy.cpp).
namespace nivro::tunnel_service::allow {

namespace {

using K = Kind;
using Group = std::span<const Member>;

// Shared pieces -------------------------------------------------------------------------

constexpr Member domain_resolver_members[] = {
    {"server", K::text},
    {"strategy", K::text},
    {"disable_cache", K::flag},
    {"rewrite_ttl", K::whole},
    {"client_subnet", K::text},
};
constexpr Group domain_resolver_groups[] = {domain_resolver_members};
const Shape domain_resolver{domain_resolver_groups};

// DialerOptions without protect_path (a socket file the engine connects to) and netns
// (a namespace file it enters).
constexpr Member dialer[] = {
    {"detour", K::text},
    {"bind_interface", K::text},
    {"inet4_bind_address", K::text},
    {"inet6_bind_address", K::text},
    {"bind_address_no_port", K::flag},
    {"routing_mark", K::text_or_whole},
    {"reuse_addr", K::flag},
    {"connect_timeout", K::text_or_whole},
    {"tcp_fast_open", K::flag},
    {"tcp_multi_path", K::flag},
    {"disable_tcp_keep_alive", K::flag},
    {"tcp_keep_alive", K::text_or_whole},
    {"tcp_keep_alive_interval", K::text_or_whole},
    {"udp_fragment", K::flag},
    {"domain_resolver", K::text_or_object, &domain_resolver},
    {"network_strategy", K::text},
    {"network_type", K::texts},
    {"fallback_network_type", K::texts},
    {"fallback_delay", K::text_or_whole},
    {"domain_strategy", K::text},
};

constexpr Member server[] = {
    {"server", K::text},
    {"server_port", K::whole},
};

// OutboundTLSOptions without certificate_path, client_certificate_path, client_key_path
// and ECH's config_path (files), nor kernel_tx/kernel_rx (Linux kernel TLS). Certificates
// and keys given inline stay.
constexpr Member ech_members[] = {
    {"enabled", K::flag},
    {"config", K::texts},
    {"query_server_name", K::text},
    {"pq_signature_schemes_enabled", K::flag},
    {"dynamic_record_sizing_disabled", K::flag},
};
constexpr Group ech_groups[] = {ech_members};
const Shape ech{ech_groups};

constexpr Member utls_members[] = {
    {"enabled", K::flag},
    {"fingerprint", K::text},
};
constexpr Group utls_groups[] = {utls_members};
const Shape utls{utls_groups};

constexpr Member reality_members[] = {
    {"enabled", K::flag},
    {"public_key", K::text},
    {"short_id", K::text},
};
constexpr Group reality_groups[] = {reality_members};
const Shape reality{reality_groups};

constexpr Member tls_members[] = {
    {"enabled", K::flag},
    {"disable_sni", K::flag},
    {"server_name", K::text},
    {"insecure", K::flag},
    {"alpn", K::texts},
    {"min_version", K::text},
    {"max_version", K::text},
    {"cipher_suites", K::texts},
    {"curve_preferences", K::texts},
    {"certificate", K::texts},
    {"certificate_public_key_sha256", K::texts},
    {"client_certificate", K::texts},
    {"client_key", K::texts},
    {"fragment", K::flag},
    {"fragment_fallback_delay", K::text_or_whole},
    {"record_fragment", K::flag},
    {"ech", K::object, &ech},
    {"utls", K::object, &utls},
    {"reality", K::object, &reality},
};
constexpr Group tls_groups[] = {tls_members};
const Shape tls{tls_groups};
constexpr Member with_tls[] = {{"tls", K::object, &tls}};

// Multiplex (all of it: streams over the tunnel's own connection).
constexpr Member brutal_members[] = {
    {"enabled", K::flag},
    {"up_mbps", K::whole},
    {"down_mbps", K::whole},
};
constexpr Group brutal_groups[] = {brutal_members};
const Shape brutal{brutal_groups};
constexpr Member multiplex_members[] = {
    {"enabled", K::flag},
    {"protocol", K::text},
    {"max_connections", K::whole},
    {"min_streams", K::whole},
    {"max_streams", K::whole},
    {"padding", K::flag},
    {"brutal", K::object, &brutal},
};
constexpr Group multiplex_groups[] = {multiplex_members};
const Shape multiplex{multiplex_groups};

// V2Ray transports: every type; their paths are URL paths on the server.
constexpr Member transport_http[] = {
    {"host", K::texts},
    {"path", K::text},
    {"method", K::text},
    {"headers", K::header_map},
    {"idle_timeout", K::text_or_whole},
    {"ping_timeout", K::text_or_whole},
};
constexpr Member transport_ws[] = {
    {"path", K::text},
    {"headers", K::header_map},
    {"max_early_data", K::whole},
    {"early_data_header_name", K::text},
};
constexpr Member transport_grpc[] = {
    {"service_name", K::text},
    {"idle_timeout", K::text_or_whole},
    {"ping_timeout", K::text_or_whole},
    {"permit_without_stream", K::flag},
};
constexpr Member transport_httpupgrade[] = {
    {"host", K::text},
    {"path", K::text},
    {"headers", K::header_map},
};
constexpr Group transport_http_groups[] = {transport_http};
constexpr Group transport_ws_groups[] = {transport_ws};
constexpr Group transport_grpc_groups[] = {transport_grpc};
constexpr Group transport_httpupgrade_groups[] = {transport_httpupgrade};
const Shape transport_http_shape{transport_http_groups};
const Shape transport_ws_shape{transport_ws_groups};
const Shape transport_quic_shape{};
const Shape transport_grpc_shape{transport_grpc_groups};
const Shape transport_httpupgrade_shape{transport_httpupgrade_groups};
constexpr Variant transport_variants[] = {
    {"http", &transport_http_shape},
    {"ws", &transport_ws_shape},
    {"quic", &transport_quic_shape},
    {"grpc", &transport_grpc_shape},
    {"httpupgrade", &transport_httpupgrade_shape},
};
const Choice transport{transport_variants, ""};

constexpr Member udp_over_tcp_members[] = {
    {"enabled", K::flag},
    {"version", K::whole},
};
constexpr Group udp_over_tcp_groups[] = {udp_over_tcp_members};
const Shape udp_over_tcp{udp_over_tcp_groups};

// Outbounds -----------------------------------------------------------------------------
// The ones a point of presence speaks, and the plain ones a route needs. Not here: tor
// (runs a program), naive (loads a library), ssh (reads keys; no point of presence of
// ours speaks it), wireguard (an endpoint since 1.11), shadowsocksr, and the direct
// outbound's proxy_protocol.

constexpr Member tag_only[] = {{"tag", K::text}};

constexpr Member direct_own[] = {
    {"override_address", K::text},
    {"override_port", K::whole},
};
constexpr Group direct_groups[] = {tag_only, dialer, direct_own};
const Shape direct_shape{direct_groups};

constexpr Group tag_groups[] = {tag_only};
const Shape tag_shape{tag_groups};  // block; dns (an outbound until 1.13)

constexpr Member selector_own[] = {
    {"outbounds", K::names},
    {"default", K::text},
    {"interrupt_exist_connections", K::flag},
};
constexpr Group selector_groups[] = {tag_only, selector_own};
const Shape selector_shape{selector_groups};

constexpr Member urltest_own[] = {
    {"outbounds", K::names},
    {"url", K::text},
    {"interval", K::text_or_whole},
    {"tolerance", K::whole},
    {"idle_timeout", K::text_or_whole},
    {"interrupt_exist_connections", K::flag},
};
constexpr Group urltest_groups[] = {tag_only, urltest_own};
const Shape urltest_shape{urltest_groups};

constexpr Member socks_own[] = {
    {"version", K::text},
    {"username", K::text},
    {"password", K::text},
    {"network", K::texts},
    {"udp_over_tcp", K::flag_or_object, &udp_over_tcp},
};
constexpr Group socks_groups[] = {tag_only, dialer, server, socks_own};
const Shape socks_shape{socks_groups};

constexpr Member http_own[] = {
    {"username", K::text},
    {"password", K::text},
    {"path", K::text},
    {"headers", K::header_map},
};
constexpr Group http_groups[] = {tag_only, dialer, server, with_tls, http_own};
const Shape http_shape{http_groups};

constexpr std::string_view plugin_names[] = {"", "obfs-local", "v2ray-plugin"};
constexpr Member shadowsocks_own[] = {
    {"method", K::text},
    {"password", K::text},
    {"plugin", K::text, nullptr, nullptr, plugin_names},
    {"plugin_opts", K::plugin_options},
    {"network", K::texts},
    {"udp_over_tcp", K::flag_or_object, &udp_over_tcp},
    {"multiplex", K::object, &multiplex},
};
constexpr Group shadowsocks_groups[] = {tag_only, dialer, server, shadowsocks_own};
const Shape shadowsocks_shape{shadowsocks_groups};

constexpr Member vmess_own[] = {
    {"uuid", K::text},
    {"security", K::text},
    {"alter_id", K::whole},
    {"global_padding", K::flag},
    {"authenticated_length", K::flag},
    {"network", K::texts},
    {"packet_encoding", K::text},
    {"multiplex", K::object, &multiplex},
    {"transport", K::typed, nullptr, &transport},
};
constexpr Group vmess_groups[] = {tag_only, dialer, server, with_tls, vmess_own};
const Shape vmess_shape{vmess_groups};

constexpr Member vless_own[] = {
    {"uuid", K::text},
    {"flow", K::text},
    {"network", K::texts},
    {"packet_encoding", K::text},
    {"multiplex", K::object, &multiplex},
    {"transport", K::typed, nullptr, &transport},
};
constexpr Group vless_groups[] = {tag_only, dialer, server, with_tls, vless_own};
const Shape vless_shape{vless_groups};

constexpr Member trojan_own[] = {
    {"password", K::text},
    {"network", K::texts},
    {"multiplex", K::object, &multiplex},
    {"transport", K::typed, nullptr, &transport},
};
constexpr Group trojan_groups[] = {tag_only, dialer, server, with_tls, trojan_own};
const Shape trojan_shape{trojan_groups};

constexpr Member hysteria_own[] = {
    {"server_ports", K::texts},
    {"hop_interval", K::text_or_whole},
    {"up", K::text_or_whole},
    {"up_mbps", K::whole},
    {"down", K::text_or_whole},
    {"down_mbps", K::whole},
    {"obfs", K::text},
    {"auth", K::text},
    {"auth_str", K::text},
    {"recv_window_conn", K::whole},
    {"recv_window", K::whole},
    {"disable_mtu_discovery", K::flag},
    {"network", K::texts},
};
constexpr Group hysteria_groups[] = {tag_only, dialer, server, with_tls, hysteria_own};
const Shape hysteria_shape{hysteria_groups};

constexpr Member hysteria2_obfs_members[] = {
    {"type", K::text},
    {"password", K::text},
};
constexpr Group hysteria2_obfs_groups[] = {hysteria2_obfs_members};
const Shape hysteria2_obfs{hysteria2_obfs_groups};
constexpr Member hysteria2_own[] = {
    {"server_ports", K::texts},
    {"hop_interval", K::text_or_whole},
    {"up_mbps", K::whole},
    {"down_mbps", K::whole},
    {"obfs", K::object, &hysteria2_obfs},
    {"password", K::text},
    {"network", K::texts},
    {"brutal_debug", K::flag},
};
constexpr Group hysteria2_groups[] = {tag_only, dialer, server, with_tls, hysteria2_own};
const Shape hysteria2_shape{hysteria2_groups};

constexpr Member tuic_own[] = {
    {"uuid", K::text},
    {"password", K::text},
    {"congestion_control", K::text},
    {"udp_relay_mode", K::text},
    {"udp_over_stream", K::flag},
    {"zero_rtt_handshake", K::flag},
    {"heartbeat", K::text_or_whole},
    {"network", K::texts},
};
constexpr Group tuic_groups[] = {tag_only, dialer, server, with_tls, tuic_own};
const Shape tuic_shape{tuic_groups};

constexpr Member anytls_own[] = {
    {"password", K::text},
    {"idle_session_check_interval", K::text_or_whole},
    {"idle_session_timeout", K::text_or_whole},
    {"min_idle_session", K::whole},
};
constexpr Group anytls_groups[] = {tag_only, dialer, server, with_tls, anytls_own};
const Shape anytls_shape{anytls_groups};

constexpr Member shadowtls_own[] = {
    {"version", K::whole},
    {"password", K::text},
};
constexpr Group shadowtls_groups[] = {tag_only, dialer, server, with_tls, shadowtls_own};
const Shape shadowtls_shape{shadowtls_groups};

constexpr Variant outbound_variants[] = {
    {"direct", &direct_shape},       {"block", &tag_shape},         {"dns", &tag_shape},
    {"selector", &selector_shape},   {"urltest", &urltest_shape},   {"socks", &socks_shape},
    {"http", &http_shape},           {"shadowsocks", &shadowsocks_shape},
    {"vmess", &vmess_shape},         {"vless", &vless_shape},       {"trojan", &trojan_shape},
    {"hysteria", &hysteria_shape},   {"hysteria2", &hysteria2_shape},
    {"tuic", &tuic_shape},           {"anytls", &anytls_shape},     {"shadowtls", &shadowtls_shape},
};
const Choice outbound{outbound_variants, ""};

// Inbounds ------------------------------------------------------------------------------
// tun only: every other inbound listens. Not here: platform (its http_proxy sets the
// system proxy), auto_redirect and its marks (Linux nftables), the uid, Android user and
// package filters (other systems), the deprecated sniff and inet4/inet6 members.
constexpr Member tun_members[] = {
    {"tag", K::text},
    {"interface_name", K::text},
    {"mtu", K::whole},
    {"address", K::texts},
    {"auto_route", K::flag},
    {"iproute2_table_index", K::whole},
    {"iproute2_rule_index", K::whole},
    {"strict_route", K::flag},
    {"route_address", K::texts},
    {"route_address_set", K::texts},
    {"route_exclude_address", K::texts},
    {"route_exclude_address_set", K::texts},
    {"loopback_address", K::texts},
    {"include_interface", K::texts},
    {"exclude_interface", K::texts},
    {"exclude_mptcp", K::flag},
    {"udp_timeout", K::text_or_whole},
    {"stack", K::text},
    {"endpoint_independent_nat", K::flag},
    {"gso", K::flag},
};
constexpr Group tun_groups[] = {tun_members};
const Shape tun_shape{tun_groups};
constexpr Variant inbound_variants[] = {{"tun", &tun_shape}};
const Choice inbound{inbound_variants, ""};

// Rules ---------------------------------------------------------------------------------
// Matchers only compare; none reads a file. Not here: geoip, geosite and source_geoip
// (databases the engine loads or downloads; gone since 1.12), the interface-address maps
// and preferred_by (endpoints).
constexpr Member matchers[] = {
    {"inbound", K::texts},
    {"ip_version", K::whole},
    {"network", K::texts},
    {"auth_user", K::texts},
    {"protocol", K::texts},
    {"domain", K::texts},
    {"domain_suffix", K::texts},
    {"domain_keyword", K::texts},
    {"domain_regex", K::texts},
    {"source_ip_cidr", K::texts},
    {"source_ip_is_private", K::flag},
    {"ip_cidr", K::texts},
    {"ip_is_private", K::flag},
    {"source_port", K::wholes},
    {"source_port_range", K::texts},
    {"port", K::wholes},
    {"port_range", K::texts},
    {"process_name", K::texts},
    {"process_path", K::texts},
    {"process_path_regex", K::texts},
    {"package_name", K::texts},
    {"user", K::texts},
    {"user_id", K::wholes},
    {"clash_mode", K::text},
    {"network_type", K::texts},
    {"network_is_expensive", K::flag},
    {"network_is_constrained", K::flag},
    {"wifi_ssid", K::texts},
    {"wifi_bssid", K::texts},
    {"rule_set", K::texts},
    {"rule_set_ip_cidr_match_source", K::flag},
    {"rule_set_ipcidr_match_source", K::flag},
    {"invert", K::flag},
};

constexpr Member route_matchers[] = {{"client", K::texts}};

// Route actions: not "direct" and "bypass", which carry a dialer of their own (a rule's
// outbound does the same).
constexpr std::string_view route_actions[] = {"",       "route",      "route-options", "reject",
                                              "hijack-dns", "sniff", "resolve"};
constexpr Member route_action[] = {
    {"action", K::text, nullptr, nullptr, route_actions},
    {"outbound", K::text},
    {"override_address", K::text},
    {"override_port", K::whole},
    {"network_strategy", K::text},
    {"fallback_delay", K::text_or_whole},
    {"udp_disable_domain_unmapping", K::flag},
    {"udp_connect", K::flag},
    {"udp_timeout", K::text_or_whole},
    {"tls_fragment", K::flag},
    {"tls_fragment_fallback_delay", K::text_or_whole},
    {"tls_record_fragment", K::flag},
    {"method", K::text},
    {"no_drop", K::flag},
    {"sniffer", K::texts},
    {"timeout", K::text_or_whole},
    {"server", K::text},
    {"strategy", K::text},
    {"disable_cache", K::flag},
    {"rewrite_ttl", K::whole},
    {"client_subnet", K::text},
};

extern const Choice route_rule;
constexpr Member logical_route[] = {
    {"mode", K::text},
    {"rules", K::typed_list, nullptr, &route_rule},
    {"invert", K::flag},
};
constexpr Group default_route_groups[] = {matchers, route_matchers, route_action};
constexpr Group logical_route_groups[] = {logical_route, route_action};
const Shape default_route_rule{default_route_groups};
const Shape logical_route_rule{logical_route_groups};
constexpr Variant route_rule_variants[] = {{"default", &default_route_rule},
                                           {"logical", &logical_route_rule}};
const Choice route_rule{route_rule_variants, "default"};

// DNS rules: the same matchers, plus the query's own, with the DNS actions.
constexpr Member dns_matchers[] = {
    {"query_type", K::wholes},  // names or numbers
    {"ip_accept_any", K::flag},
    {"outbound", K::texts},
    {"rule_set_ip_cidr_accept_empty", K::flag},
};
constexpr std::string_view dns_actions[] = {"", "route", "route-options", "reject", "predefined"};
constexpr Member dns_action[] = {
    {"action", K::text, nullptr, nullptr, dns_actions},
    {"server", K::text},
    {"strategy", K::text},
    {"disable_cache", K::flag},
    {"rewrite_ttl", K::whole},
    {"client_subnet", K::text},
    {"method", K::text},
    {"no_drop", K::flag},
    {"rcode", K::text},
    {"answer", K::texts},
    {"ns", K::texts},
    {"extra", K::texts},
};
extern const Choice dns_rule;
constexpr Member logical_dns[] = {
    {"mode", K::text},
    {"rules", K::typed_list, nullptr, &dns_rule},
    {"invert", K::flag},
};
constexpr Group default_dns_groups[] = {matchers, dns_matchers, dns_action};
constexpr Group logical_dns_groups[] = {logical_dns, dns_action};
const Shape default_dns_rule{default_dns_groups};
const Shape logical_dns_rule{logical_dns_groups};
constexpr Variant dns_rule_variants[] = {{"default", &default_dns_rule},
                                         {"logical", &logical_dns_rule}};
const Choice dns_rule{dns_rule_variants, "default"};

// Rule sets: inline only (local ones read a file, remote ones download and are kept in the
// cache file). Their rules are headless: matchers without actions.
constexpr Member headless_matchers[] = {
    {"query_type", K::wholes},        {"network", K::texts},
    {"domain", K::texts},             {"domain_suffix", K::texts},
    {"domain_keyword", K::texts},     {"domain_regex", K::texts},
    {"source_ip_cidr", K::texts},     {"ip_cidr", K::texts},
    {"source_port", K::wholes},       {"source_port_range", K::texts},
    {"port", K::wholes},              {"port_range", K::texts},
    {"process_name", K::texts},       {"process_path", K::texts},
    {"process_path_regex", K::texts}, {"package_name", K::texts},
    {"network_type", K::texts},       {"network_is_expensive", K::flag},
    {"network_is_constrained", K::flag}, {"wifi_ssid", K::texts},
    {"wifi_bssid", K::texts},         {"invert", K::flag},
};
extern const Choice headless_rule;
constexpr Member logical_headless[] = {
    {"mode", K::text},
    {"rules", K::typed_list, nullptr, &headless_rule},
    {"invert", K::flag},
};
constexpr Group default_headless_groups[] = {headless_matchers};
constexpr Group logical_headless_groups[] = {logical_headless};
const Shape default_headless_rule{default_headless_groups};
const Shape logical_headless_rule{logical_headless_groups};
constexpr Variant headless_variants[] = {{"default", &default_headless_rule},
                                         {"logical", &logical_headless_rule}};
const Choice headless_rule{headless_variants, "default"};

constexpr Member inline_rule_set_members[] = {
    {"tag", K::text},
    {"rules", K::typed_list, nullptr, &headless_rule},
};
constexpr Group inline_rule_set_groups[] = {inline_rule_set_members};
const Shape inline_rule_set{inline_rule_set_groups};
constexpr Variant rule_set_variants[] = {{"inline", &inline_rule_set}};
const Choice rule_set{rule_set_variants, "inline"};

// Route: not geoip/geosite (databases), dhcp_lease_files, override_android_vpn, or the
// default_mark (Linux).
constexpr Member route_members[] = {
    {"rules", K::typed_list, nullptr, &route_rule},
    {"rule_set", K::typed_list, nullptr, &rule_set},
    {"final", K::text},
    {"find_process", K::flag},
    {"auto_detect_interface", K::flag},
    {"default_interface", K::text},
    {"default_domain_resolver", K::text_or_object, &domain_resolver},
    {"default_network_strategy", K::text},
    {"default_network_type", K::texts},
    {"default_fallback_network_type", K::texts},
    {"default_fallback_delay", K::text_or_whole},
};
constexpr Group route_groups[] = {route_members};
const Shape route{route_groups};

// DNS servers of the network types. Not here: hosts (reads hosts files), dhcp, tailscale and
// resolved (need endpoints or services), and servers without a type (the legacy format,
// whose address may name any of those).
constexpr Member dns_server_tag[] = {{"tag", K::text}};
constexpr Member dns_server_address[] = {
    {"server", K::text},
    {"server_port", K::whole},
};
constexpr Member dns_local_own[] = {{"prefer_go", K::flag}};
constexpr Member dns_https_own[] = {
    {"path", K::text},  // the URL's path
    {"method", K::text},
    {"headers", K::header_map},
};
constexpr Member dns_fakeip_own[] = {
    {"inet4_range", K::text},
    {"inet6_range", K::text},
};
constexpr Group dns_local_groups[] = {dns_server_tag, dialer, dns_local_own};
constexpr Group dns_remote_groups[] = {dns_server_tag, dialer, dns_server_address};
constexpr Group dns_tls_groups[] = {dns_server_tag, dialer, dns_server_address, with_tls};
constexpr Group dns_https_groups[] = {dns_server_tag, dialer, dns_server_address,
                                      with_tls, dns_https_own};
constexpr Group dns_fakeip_groups[] = {dns_server_tag, dns_fakeip_own};
const Shape dns_local{dns_local_groups};
const Shape dns_remote{dns_remote_groups};
const Shape dns_tls{dns_tls_groups};
const Shape dns_https{dns_https_groups};
const Shape dns_fakeip{dns_fakeip_groups};
constexpr Variant dns_server_variants[] = {
    {"udp", &dns_remote},  {"tcp", &dns_remote},   {"tls", &dns_tls},     {"quic", &dns_tls},
    {"https", &dns_https}, {"h3", &dns_https},     {"local", &dns_local}, {"fakeip", &dns_fakeip},
};
const Choice dns_server{dns_server_variants, ""};

constexpr Member dns_members[] = {
    {"servers", K::typed_list, nullptr, &dns_server},
    {"rules", K::typed_list, nullptr, &dns_rule},
    {"final", K::text},
    {"reverse_mapping", K::flag},
    {"strategy", K::text},
    {"disable_cache", K::flag},
    {"disable_expire", K::flag},
    {"independent_cache", K::flag},
    {"cache_capacity", K::whole},
    {"client_subnet", K::text},
};
constexpr Group dns_groups[] = {dns_members};
const Shape dns{dns_groups};

// Log: to the engine's standard output only, which the service reads (no output file).
constexpr std::string_view log_levels[] = {"trace", "debug", "info",  "warn",
                                           "warning", "error", "fatal", "panic"};
constexpr Member log_members[] = {
    {"disabled", K::flag},
    {"level", K::text, nullptr, nullptr, log_levels},
    {"timestamp", K::flag},
};
constexpr Group log_groups[] = {log_members};
const Shape log{log_groups};

// The configuration: no ntp (sets the system clock), certificate (stores and folders),
// endpoints, services or experimental (listeners, APIs, the cache file: the service sets
// the one API it needs itself).
constexpr Member top_members[] = {
    {"log", K::object, &log},
    {"dns", K::object, &dns},
    {"inbounds", K::typed_list, nullptr, &inbound},
    {"outbounds", K::typed_list, nullptr, &outbound},
    {"route", K::object, &route},
};
constexpr Group top_groups[] = {top_members};

// The plugins the engine builds in, with the options each reads: v2ray-plugin's "cert"
// names a certificate file and is left out; "certRaw" carries one inline.
constexpr std::string_view obfs_local_options[] = {"obfs", "obfs-host"};
constexpr std::string_view v2ray_plugin_options[] = {"tls", "host", "path", "mode", "mux", "certRaw"};
constexpr Plugin plugin_table[] = {
    {"obfs-local", obfs_local_options},
    {"v2ray-plugin", v2ray_plugin_options},
};

}  // namespace

const Shape configuration{top_groups};
const std::span<const Plugin> plugins{plugin_table};

}  // namespace nivro::tunnel_service::allow
