#pragma once

#include <span>
#include <string_view>

// What the tunnel service lets a configuration hold: every member a tunnel of ours needs,
// by position and type, and nothing else. Made from the engine's option structures of
// sing-box 1.13.2 (`option/*.go`), read back to 1.11 for the members those versions share.
// config_allow_list.cpp says for each group why it is there and what was left out.
namespace nivro::tunnel_service::allow {

// How a member's value may look, as the engine decodes it.
enum class Kind {
    flag,            // true or false
    whole,           // a whole number
    text,            // a string; with `values`, one of them (compared as the engine does: exactly)
    texts,           // a string or an array of strings (the engine's Listable)
    wholes,          // a whole number or an array of them
    names,           // an array of strings
    text_or_whole,   // a duration ("10s"), a mark or a rate ("100 Mbps"), or a number
    header_map,      // names of the caller's choice, each a string or an array of strings
    object,          // an object of `shape`
    text_or_object,  // a name, or an object of `shape`
    flag_or_object,  // true or false, or an object of `shape`
    typed,           // an object whose "type" picks its shape from `choice`
    typed_list,      // an array of such objects
    plugin_options,  // a shadowsocks plugin's "k=v;k" options, read option by option for the
                     // plugin named beside it
};

struct Shape;
struct Choice;

struct Member {
    std::string_view name;  // as the engine names it; folded keys compare with it
    Kind kind;
    const Shape* shape = nullptr;
    const Choice* choice = nullptr;
    std::span<const std::string_view> values = {};
};

// The members of one kind of object: the groups it is made of (the engine's embedded
// structures: dialer, server, TLS...).
struct Shape {
    std::span<const std::span<const Member>> groups;
};

// A shape chosen by the object's "type" value (compared exactly, as the engine does).
struct Variant {
    std::string_view type;
    const Shape* shape;
};
struct Choice {
    std::span<const Variant> variants;
    // The type the engine takes when the member is missing, null or "" (empty: then it
    // refuses to start, and so do we).
    std::string_view absent;
};

// A shadowsocks plugin and the options the engine reads for it.
struct Plugin {
    std::string_view name;
    std::span<const std::string_view> options;
};

// The configuration itself.
extern const Shape configuration;
// The plugins a shadowsocks outbound may name, with their options.
extern const std::span<const Plugin> plugins;

}  // namespace nivro::tunnel_service::allow
