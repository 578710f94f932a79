#include "ui/config.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>

#include "common/file_reader.h"
#include "common/file_writer.h"
#include "common/log.h"
#include "common/utf8.h"
#include "ui/home_dir.h"
#include "ui/json_reader.h"

namespace {

template <class V>
void visit_fields(V& v, Paths& r) {
    v("sd0", r.sd0);
    v("sd1", r.sd1);
    v("sd0_read_only", r.sd0_read_only);
    v("sd1_read_only", r.sd1_read_only);
}
template <class V>
void visit_fields(V& v, Audio& r) {
    v("master", r.master);
    v("dac", r.dac);
    v("ay", r.ay);
    v("beeper", r.beeper);
}
template <class V>
void visit_fields(V& v, View& r) {
    v("scale", r.scale);
    v("maintain_aspect", r.maintain_aspect);
    v("show_statusbar", r.show_statusbar);
    v("fullscreen", r.fullscreen);
    v("scanlines", r.scanlines);
}
template <class V>
void visit_fields(V& v, Input& r) {
    v("cursor_mode", r.cursor_mode);
    v("mouse_enabled", r.mouse_enabled);
    v("next_joy_left", r.next_joy_left);
    v("next_joy_right", r.next_joy_right);
    v("classic_kempston_enabled", r.classic_kempston_enabled);
    v("classic_interface", r.classic_interface);
}
template <class V>
void visit_fields(V& v, DeviceMapping& r) {
    v("port", r.port);
    v("bindings", r.bindings);
}
template <class V>
void visit_fields(V& v, Controller& r) {
    v("deadzone", r.deadzone);
    v("devices", r.devices);
}
template <class V>
void visit_fields(V& v, Emulation& r) {
    v("max_speed", r.max_speed);
    v("mem_wait", r.mem_wait);
    v("im2_daisy", r.im2_daisy);
}
template <class V>
void visit_fields(V& v, Debug& r) {
    v("protocol", r.protocol);
    v("kdp_port", r.kdp_port);
}
template <class V>
void visit_fields(V& v, Update& r) {
    v("check_enabled", r.check_enabled);
    v("interval", r.interval);
    v("last_check", r.last_check);
    v("skip_version", r.skip_version);
}
template <class V>
void visit_fields(V& v, Window& r) {
    v("x", r.x);
    v("y", r.y);
    v("width", r.width);
    v("height", r.height);
}
template <class V>
void visit_fields(V& v, Config& r) {
    v("roms_dir", r.roms_dir);
    v("default_machine", r.default_machine);
    v("paths", r.paths);
    v("audio", r.audio);
    v("view", r.view);
    v("input", r.input);
    v("controller", r.controller);
    v("emulation", r.emulation);
    v("debug", r.debug);
    v("update", r.update);
    v("window", r.window);
}

template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- Writing ----

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

struct Writer {
    std::string out;
    bool bad_path = false;
    bool bad_number = false;

    void indent(int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

    template <class T>
    void value(const T& v, int level) {
        if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
            if (!std::isfinite(v)) bad_number = true;
            char buf[32];
            const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
            const std::string_view text(buf, static_cast<size_t>(end - buf));
            out += text;
            // Integral floats keep a ".0" so the file shows the field is a gain, not a count.
            if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
        } else if constexpr (std::is_integral_v<T>) {
            out += std::to_string(static_cast<int64_t>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
            write_string(out, v);
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            if (!is_valid_utf8(v.native())) bad_path = true;
            write_string(out, v.native());
        } else if constexpr (IsOptional<T>::value) {
            if (v)
                value(*v, level);
            else
                out += "null";
        } else if constexpr (IsVector<T>::value) {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (size_t i = 0; i < v.size(); ++i) {
                indent(level + 1);
                value(v[i], level + 1);
                out += i + 1 < v.size() ? ",\n" : "\n";
            }
            indent(level);
            out += ']';
        } else if constexpr (IsMap<T>::value) {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            size_t i = 0;
            for (const auto& [key, item] : v) {
                indent(level + 1);
                write_string(out, key);
                out += ": ";
                value(item, level + 1);
                out += ++i < v.size() ? ",\n" : "\n";
            }
            indent(level);
            out += '}';
        } else {
            out += "{\n";
            bool first = true;
            auto member = [&](const char* name, const auto& field) {
                if (!first) out += ",\n";
                first = false;
                indent(level + 1);
                write_string(out, name);
                out += ": ";
                value(field, level + 1);
            };
            visit_fields(member, const_cast<T&>(v));
            out += '\n';
            indent(level);
            out += '}';
        }
    }
};

// ---- Reading ----

Error fault_at(const JsonValue& v, std::string_view what) {
    return Error::make("{} at line {}, column {}", what, v.line, v.column);
}

struct FieldNames {
    std::vector<const char*> names;
    template <class T>
    void operator()(const char* name, T&) {
        names.push_back(name);
    }
};

template <class T>
Result<void> read_value(const JsonValue& j, T& out, std::string_view name);

// A record from an object (any key order, unknown keys skipped, no key twice) or an array in declared order.
template <class T>
Result<void> read_record(const JsonValue& j, T& out, std::string_view name, bool all_required) {
    FieldNames fields;
    visit_fields(fields, out);
    std::vector<const JsonValue*> slots(fields.names.size(), nullptr);
    if (j.kind == JsonValue::Kind::Object) {
        for (size_t i = 0; i < j.members.size(); ++i) {
            const auto& [key, value] = j.members[i];
            for (size_t k = 0; k < i; ++k) {
                if (j.members[k].first == key)
                    return fault_at(value, fmt::format("key \"{}\" repeated in {}", key, name));
            }
            for (size_t f = 0; f < fields.names.size(); ++f) {
                if (key == fields.names[f]) slots[f] = &value;
            }
        }
    } else if (j.kind == JsonValue::Kind::Array) {
        if (j.items.size() > slots.size()) return fault_at(j, fmt::format("too many values for {}", name));
        for (size_t i = 0; i < j.items.size(); ++i) slots[i] = &j.items[i];
    } else {
        return fault_at(j, fmt::format("{} must be an object or an array", name));
    }
    Result<void> result;
    size_t index = 0;
    auto member = [&](const char* field_name, auto& field) {
        const JsonValue* slot = slots[index++];
        if (!result) return;
        if (!slot) {
            if (all_required) result = fault_at(j, fmt::format("{} lacks \"{}\"", name, field_name));
            return;
        }
        result = read_value(*slot, field, field_name);
    };
    visit_fields(member, out);
    return result;
}

template <class T>
Result<void> read_value(const JsonValue& j, T& out, std::string_view name) {
    using Kind = JsonValue::Kind;
    if constexpr (std::is_same_v<T, bool>) {
        if (j.kind != Kind::Boolean) return fault_at(j, fmt::format("\"{}\" must be true or false", name));
        out = j.boolean;
    } else if constexpr (std::is_same_v<T, float>) {
        if (j.kind != Kind::Number) return fault_at(j, fmt::format("\"{}\" must be a number", name));
        float value = 0;
        const auto [end, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), value);
        if (ec != std::errc() || end != j.text.data() + j.text.size())
            return fault_at(j, fmt::format("\"{}\" is out of range", name));
        out = value;
    } else if constexpr (std::is_integral_v<T>) {
        if (j.kind != Kind::Number || j.text.find_first_of(".eE") != std::string::npos)
            return fault_at(j, fmt::format("\"{}\" must be a whole number", name));
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), value);
        if (ec != std::errc() || value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
            return fault_at(j, fmt::format("\"{}\" is outside {} to {}", name, int64_t{std::numeric_limits<T>::min()},
                                           int64_t{std::numeric_limits<T>::max()}));
        out = static_cast<T>(value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
        if (j.kind != Kind::String) return fault_at(j, fmt::format("\"{}\" must be a string", name));
        out = j.text;
    } else if constexpr (IsOptional<T>::value) {
        if (j.kind == Kind::Null) {
            out.reset();
            return success();
        }
        typename T::value_type value{};
        if (auto r = read_value(j, value, name); !r) return r;
        out = std::move(value);
    } else if constexpr (IsVector<T>::value) {
        if (j.kind != Kind::Array) return fault_at(j, fmt::format("\"{}\" must be a list", name));
        out.clear();
        for (const auto& item : j.items) {
            typename T::value_type value{};
            if (auto r = read_value(item, value, name); !r) return r;
            out.push_back(std::move(value));
        }
    } else if constexpr (IsMap<T>::value) {
        if (j.kind != Kind::Object) return fault_at(j, fmt::format("\"{}\" must be an object", name));
        out.clear();
        for (const auto& [key, item] : j.members) {
            typename T::mapped_type value{};
            if (auto r = read_value(item, value, key); !r) return r;
            out.insert_or_assign(key, std::move(value));  // a repeated name: the later entry wins
        }
    } else {
        return read_record(j, out, name, std::is_same_v<T, Window>);
    }
    return success();
}

// ---- The file ----

std::mutex& file_lock() {
    static std::mutex lock;
    return lock;
}

// Far beyond any settings a person writes; a larger file would only cost memory at start-up.
constexpr uint64_t kMaxConfigFileSize = uint64_t{16} << 20;

Error too_large(uint64_t size) { return Error::make("{} bytes is over the {}-byte limit", size, kMaxConfigFileSize); }

// Missing is told apart from every other failure, which load reports but treats alike.
ReadFault read_text(const std::filesystem::path& path, std::string& text, std::string& why) {
    ReadFault fault = ReadFault::None;
    auto bytes = read_regular_file(path, kMaxConfigFileSize, too_large, &fault);
    if (!bytes) {
        why = bytes.error().message();
        return fault == ReadFault::Missing ? ReadFault::Missing : ReadFault::Other;
    }
    text.assign(bytes->begin(), bytes->end());
    if (!is_valid_utf8(text)) {
        why = "the text is not valid UTF-8";
        return ReadFault::Other;
    }
    return ReadFault::None;
}

Result<void> save_unlocked(const Config& config) {
    const auto path = config_path();
    if (!path) return Error("cannot resolve the home directory");
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return Error::make("creating {}: {}", path->parent_path().string(), ec.message());
    Config absolute = config;
    make_paths_absolute(absolute);
    auto text = config_to_json(absolute);
    if (!text) return text.error();
    if (auto written = write_whole_file(*path, *text); !written)
        return written.error().context("saving {}", path->string());
    return success();
}

// Names tried for the bad copy: config.json.bad, then config.json.bad.1 and on.
constexpr int kBadCopyNames = 100;

// The old contents stay beside the new defaults, so a hand edit gone wrong can be recovered. Only a regular file
// is ever replaced by the copy: a folder, link or anything else of that name is left alone for the next free name.
// False when the old file could not be moved aside; it is then left where it is, not written over.
bool keep_bad_copy(const std::filesystem::path& path) {
    const auto log = logger("ui::config");
    for (int n = 0; n < kBadCopyNames; ++n) {
        std::filesystem::path bad = path;
        bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::symlink_status(bad, ec);
        if (ec && st.type() != std::filesystem::file_type::not_found) continue;
        if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) continue;
        std::filesystem::rename(path, bad, ec);
        if (ec) log->warn("config: could not keep the old settings as {} ({})", bad.string(), ec.message());
        return !ec;
    }
    log->warn("config: could not keep the old settings: {}.bad and the {} names after it are taken", path.string(),
              kBadCopyNames - 1);
    return false;
}

Config load_unlocked() {
    const auto log = logger("ui::config");
    const auto path = config_path();
    if (!path) {
        log->warn("config: cannot resolve the home directory — using defaults (not persisted)");
        return Config::defaults();
    }
    std::string text, why;
    switch (read_text(*path, text, why)) {
        case ReadFault::Missing:
            log->info("config: no {} yet — writing a defaults template", path->string());
            (void)save_unlocked(Config::defaults());
            return Config::defaults();
        case ReadFault::Other:
        case ReadFault::TooLarge:
            log->warn("config: cannot read {} ({}); using defaults", path->string(), why);
            if (keep_bad_copy(*path)) (void)save_unlocked(Config::defaults());
            return Config::defaults();
        case ReadFault::None: break;
    }
    auto parsed = config_from_json(text);
    if (!parsed) {
        log->warn("config: {} is corrupt ({}); using defaults and rewriting", path->string(), parsed.error().message());
        if (keep_bad_copy(*path)) (void)save_unlocked(Config::defaults());
        return Config::defaults();
    }
    make_paths_absolute(*parsed);
    return std::move(*parsed);
}

}  // namespace

Result<std::string> config_to_json(const Config& config) {
    Writer writer;
    writer.value(config, 0);
    if (writer.bad_path) return Error("path contains invalid UTF-8 characters");
    if (writer.bad_number) return Error("a gain or dead zone that is not a finite number cannot be written");
    return std::move(writer.out);
}

Result<Config> config_from_json(std::string_view text) {
    auto document = parse_json(text);
    if (!document) return document.error();
    Config config;
    if (document->kind != JsonValue::Kind::Object && document->kind != JsonValue::Kind::Array)
        return fault_at(*document, "the settings must be an object");
    if (auto r = read_value(*document, config, "the settings"); !r) return r.error();
    return config;
}

std::optional<std::filesystem::path> config_path() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".korvale" / "config.json";
}

std::filesystem::path absolutize_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.front() == '/') return path;
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec || cwd.empty()) return path;
    std::string result = cwd.native();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + start, end - start);
        // "." and empty components add nothing; ".." stays as written, since links are not followed.
        if (!part.empty() && part != ".") {
            if (result.empty() || result.back() != '/') result += '/';
            result += part;
        }
        start = end + 1;
    }
    if (text.back() == '/' && result.back() != '/') result += '/';
    return result;
}

void make_paths_absolute(Config& config) {
    for (auto* p : {&config.roms_dir, &config.paths.sd0, &config.paths.sd1}) {
        if (*p) *p = absolutize_path(**p);
    }
}

std::optional<MachineModel> parse_default_machine(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::string name(text);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Alias {
        const char* name;
        MachineModel model;
    };
    static constexpr Alias kAliases[] = {
        {"16", MachineModel::Zx16K},  {"16k", MachineModel::Zx16K},  {"48", MachineModel::Zx48K},
        {"48k", MachineModel::Zx48K}, {"128", MachineModel::Zx128K}, {"128k", MachineModel::Zx128K},
        {"2a", MachineModel::Plus2A}, {"+2a", MachineModel::Plus2A}, {"plus2a", MachineModel::Plus2A},
        {"3", MachineModel::Plus3},   {"+3", MachineModel::Plus3},   {"plus3", MachineModel::Plus3},
        {"next", MachineModel::Next}};
    for (const auto& alias : kAliases) {
        if (name == alias.name) return alias.model;
    }
    return std::nullopt;
}

Config Config::load() {
    std::lock_guard guard(file_lock());
    return load_unlocked();
}

Result<void> Config::save(const Config& config) {
    std::lock_guard guard(file_lock());
    return save_unlocked(config);
}

Result<Config> Config::modify(const std::function<void(Config&)>& change) {
    std::lock_guard guard(file_lock());
    Config config = load_unlocked();
    change(config);
    if (auto saved = save_unlocked(config); !saved) return saved.error();
    make_paths_absolute(config);
    return config;
}
