// Events to JSON Lines and back, by nlohmann-json. A program's bytes (a
// write's first bytes, a name, an argument) that are not UTF-8 are written
// with U+FFFD in place of each bad sequence, which JSON cannot carry.
#include "facts.h"

#include <nlohmann/json.hpp>

#include <sstream>

NLOHMANN_JSON_SERIALIZE_ENUM(happening, {{happening::starts, "starts"},
                                         {happening::forks, "forks"},
                                         {happening::creates_thread, "creates_thread"},
                                         {happening::execs, "execs"},
                                         {happening::writes, "writes"},
                                         {happening::exits, "exits"},
                                         {happening::killed, "killed"},
                                         {happening::ends, "ends"},
                                         {happening::stopped, "stopped"},
                                         {happening::continues, "continues"},
                                         {happening::orphaned, "orphaned"},
                                         {happening::reaped, "reaped"},
                                         {happening::waits, "waits"},
                                         {happening::renamed, "renamed"}})

NLOHMANN_JSON_SERIALIZE_ENUM(sink, {{sink::unknown, "unknown"},
                                    {sink::file, "file"},
                                    {sink::terminal, "terminal"},
                                    {sink::null, "null"},
                                    {sink::device, "device"},
                                    {sink::pipe, "pipe"},
                                    {sink::fifo, "fifo"},
                                    {sink::socket, "socket"},
                                    {sink::other, "other"}})

namespace {

// Each field of event A beside the same of B, by its name.
template <class A, class B, class Visit>
void fields(A& a, B& b, Visit visit)
{
    visit("ns", a.ns, b.ns);
    visit("what", a.what, b.what);
    visit("pid", a.pid, b.pid);
    visit("tid", a.tid, b.tid);
    visit("other", a.other, b.other);
    visit("code", a.code, b.code);
    visit("core", a.core, b.core);
    visit("fd", a.fd, b.fd);
    visit("bytes", a.bytes, b.bytes);
    visit("text", a.text, b.text);
    visit("name", a.name, b.name);
    visit("argv", a.argv, b.argv);
    visit("source", a.source, b.source);
    visit("target", a.target, b.target);
    visit("into", a.into, b.into);
    visit("readers", a.readers, b.readers);
    visit("zombie_ns", a.zombie_ns, b.zombie_ns);
    visit("from_ns", a.from_ns, b.from_ns);
}

} // namespace

std::string json_lines(const std::vector<event>& events)
{
    const event fresh{};
    std::string out;
    for (const event& e : events) {
        nlohmann::json j = nlohmann::json::object();
        fields(e, fresh, [&](const std::string& key, const auto& value, const auto& unset) {
            if (!(value == unset) || key == "ns" || key == "what" || key == "pid" || key == "tid")
                j[key] = value;
        });
        out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    }
    return out;
}

std::optional<std::vector<event>> read_json_lines(const std::string& text, std::size_t& bad)
{
    std::vector<event> events;
    std::istringstream in(text);
    bad = 0;
    for (std::string line; std::getline(in, line);) {
        bad++;
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("what") || !j.contains("pid"))
            return std::nullopt;
        event e{};
        bool read = true;
        // A value that does not come back as it was written (a name no
        // happening has, a number that does not fit) is not a fact.
        fields(e, e, [&](const char* key, auto& value, auto&) {
            const auto at = j.find(key);
            if (at == j.end() || !read)
                return;
            try {
                at->get_to(value);
                read = nlohmann::json(value) == *at;
            } catch (const nlohmann::json::exception&) {
                read = false;
            }
        });
        if (!read)
            return std::nullopt;
        events.push_back(std::move(e));
    }
    bad = 0;
    return events;
}
