#include "tunnel_service/config_policy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tunnel_service/config_allow_list.h"

namespace nivro::tunnel_service {

using nlohmann::json;

// ASCII folded to lower case, and the four non-ASCII letters that fold to ASCII letters in
// the engine's decoding (ſ to s, the Kelvin sign to k, İ and ı to i). Other bytes are kept;
// none of them matches an ASCII name.
std::string folded_name(std::string_view key) {
    struct Fold {
        std::string_view utf8;
        char ascii;
    };
    static constexpr Fold folds[] = {
        {"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}, {"\xC4\xB0", 'i'}, {"\xC4\xB1", 'i'}};
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool replaced = false;
        for (const Fold& fold : folds) {
            if (key.compare(i, fold.utf8.size(), fold.utf8) == 0) {
                out += fold.ascii;
                i += fold.utf8.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        out += c;
        ++i;
    }
    return out;
}

namespace {

using allow::Kind;

// Deeper than any configuration of ours; the line protocol refuses deeper lines anyway.
constexpr int max_depth = 48;

const allow::Member* find_member(const allow::Shape& shape, std::string_view name) {
    for (const auto& group : shape.groups) {
        for (const allow::Member& member : group) {
            if (member.name == name) return &member;
        }
    }
    return nullptr;
}

// The engine's reading of SIP003 plugin options: "k=v;k;k=v", with "\" escaping the next
// byte; a key without "=" is "1". Returns the keys, or nothing when the engine would refuse
// the text.
std::optional<std::vector<std::string>> plugin_option_keys(std::string_view text) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    // Reads up to an unescaped byte of `ends`; false at a final lone "\".
    auto read = [&](std::string_view ends, std::string& out) {
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (ends.find(c) != std::string_view::npos) break;
            if (c == '\\') {
                if (++i >= text.size()) return false;
                c = text[i];
            }
            out += c;
        }
        return true;
    };
    while (i < text.size()) {
        std::string key;
        if (!read("=;", key) || key.empty()) return std::nullopt;
        if (i < text.size() && text[i] == '=') {
            ++i;
            std::string value;
            if (!read(";", value)) return std::nullopt;
        }
        ++i;  // the ";"
        keys.push_back(std::move(key));
    }
    return keys;
}

class Walk {
  public:
    std::optional<std::string> refused;

    void object(const json& value, const allow::Shape& shape, bool typed, int depth) {
        if (!value.is_object() || depth > max_depth) return refuse();
        const std::size_t base = path_.size();
        std::vector<std::string> seen;
        for (auto it = value.cbegin(); it != value.cend() && !refused; ++it) {
            path_.resize(base);
            if (!path_.empty()) path_ += '.';
            path_ += it.key();
            std::string name = folded_name(it.key());
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) return refuse();
            seen.push_back(name);
            if (typed && name == "type") continue;  // read when the shape was chosen
            const allow::Member* member = find_member(shape, name);
            if (member == nullptr) return refuse();
            if (it->is_null()) continue;  // the engine takes null for a missing member
            this->member(*it, *member, value, depth);
        }
        path_.resize(base);
    }

  private:
    void refuse() {
        if (!refused) refused = path_;
    }

    static bool scalar_text(const json& value) { return value.is_string(); }
    static bool whole(const json& value) { return value.is_number_integer(); }

    // A value or an array of them: the engine's Listable.
    template <typename Test>
    static bool one_or_list(const json& value, Test test) {
        if (!value.is_array()) return test(value);
        return std::all_of(value.begin(), value.end(), test);
    }

    void member(const json& value, const allow::Member& member, const json& holder, int depth) {
        bool fine = false;
        switch (member.kind) {
            case Kind::flag:
                fine = value.is_boolean();
                break;
            case Kind::whole:
                fine = whole(value);
                break;
            case Kind::text:
                fine = value.is_string() &&
                       (member.values.empty() ||
                        std::find(member.values.begin(), member.values.end(),
                                  value.get_ref<const std::string&>()) != member.values.end());
                break;
            case Kind::texts:
                fine = one_or_list(value, scalar_text);
                break;
            case Kind::wholes:
                fine = one_or_list(value, [](const json& v) { return whole(v) || v.is_string(); });
                break;
            case Kind::names:
                fine = value.is_array() && std::all_of(value.begin(), value.end(), scalar_text);
                break;
            case Kind::text_or_whole:
                fine = value.is_string() || whole(value);
                break;
            case Kind::header_map:
                fine = value.is_object() &&
                       std::all_of(value.begin(), value.end(),
                                   [](const json& v) { return one_or_list(v, scalar_text); });
                break;
            case Kind::object:
                return object(value, *member.shape, false, depth + 1);
            case Kind::text_or_object:
                if (value.is_string()) return;
                return object(value, *member.shape, false, depth + 1);
            case Kind::flag_or_object:
                if (value.is_boolean()) return;
                return object(value, *member.shape, false, depth + 1);
            case Kind::typed:
                return typed(value, *member.choice, depth + 1);
            case Kind::typed_list: {
                if (!value.is_array()) return refuse();
                const std::size_t base = path_.size();
                for (std::size_t i = 0; i < value.size() && !refused; ++i) {
                    path_.resize(base);
                    path_ += '[' + std::to_string(i) + ']';
                    typed(value[i], *member.choice, depth + 1);
                }
                if (!refused) path_.resize(base);
                return;
            }
            case Kind::plugin_options:
                fine = value.is_string() && plugin_options_fine(value.get_ref<const std::string&>(), holder);
                break;
        }
        if (!fine) refuse();
    }

    // An object whose "type" picks its shape; a type the choice does not name is refused
    // at that member, a missing one where the engine needs one at the object.
    void typed(const json& value, const allow::Choice& choice, int depth) {
        if (!value.is_object()) return refuse();
        const json* type = nullptr;
        std::string type_key;
        for (auto it = value.cbegin(); it != value.cend(); ++it) {
            if (folded_name(it.key()) != "type") continue;
            if (type != nullptr) {
                path_ += '.' + it.key();
                return refuse();
            }
            type = &*it;
            type_key = it.key();
        }
        std::string_view name = choice.absent;
        if (type != nullptr && type->is_string() && !type->get_ref<const std::string&>().empty()) {
            name = type->get_ref<const std::string&>();
        } else if (type != nullptr && !type->is_null() && !type->is_string()) {
            name = {};
        }
        const allow::Shape* shape = nullptr;
        for (const allow::Variant& variant : choice.variants) {
            if (!name.empty() && variant.type == name) shape = variant.shape;
        }
        if (shape == nullptr) {
            if (type != nullptr) path_ += '.' + type_key;
            return refuse();
        }
        object(value, *shape, true, depth);
    }

    // Option by option, for the plugin named beside them: none may name a file.
    static bool plugin_options_fine(const std::string& text, const json& holder) {
        std::string plugin;
        for (auto it = holder.cbegin(); it != holder.cend(); ++it) {
            if (folded_name(it.key()) == "plugin" && it->is_string()) plugin = it->get<std::string>();
        }
        if (plugin.empty()) return text.empty();
        auto keys = plugin_option_keys(text);
        if (!keys) return false;
        for (const allow::Plugin& known : allow::plugins) {
            if (known.name != plugin) continue;
            return std::all_of(keys->begin(), keys->end(), [&](const std::string& key) {
                return std::find(known.options.begin(), known.options.end(), key) != known.options.end();
            });
        }
        return false;
    }

    std::string path_;
};

}  // namespace

std::optional<std::string> refused_member(const json& config) {
    Walk walk;
    walk.object(config, allow::configuration, false, 0);
    return walk.refused;
}

}  // namespace nivro::tunnel_service
