// What the kernel did in a run of a script, read from proctrace's events,
// and where it parts from what the rules say.
#include <algorithm>
#include <map>

#include "script.h"

std::string told(const script& s, const fact& f)
{
    std::string who = f.who == outsider ? "a process outside the run" : name_of(s, f.who);
    const std::string other = f.other == outsider ? "a process outside the run" : name_of(s, f.other);
    switch (f.kind) {
    case fact::forks:
        return who + " forks " + other;
    case fact::exits:
        if (f.status == killed_status)
            return who + " is killed by a signal";
        if (f.status == program_status)
            return who + " exits";
        return who + " exits with status " + std::to_string(f.status);
    case fact::blocks:
        return who + " waits";
    case fact::reaped:
        return who + " is reaped by " + other;
    case fact::orphaned:
        return who + " is orphaned and adopted by " + other;
    case fact::prints:
        return who + " prints";
    case fact::execs:
        return who + " execs " + (f.words.empty() ? "a program" : f.words.front());
    }
    return who;
}

std::vector<fact> seen_in(const outcome& o, const std::vector<event>& events)
{
    std::vector<fact> forks;
    std::copy_if(o.facts.begin(), o.facts.end(), std::back_inserter(forks), [](const fact& f) { return f.kind == fact::forks; });
    std::map<int, int> who_is;     // by pid
    std::map<int, bool> became;    // by pid: it has called exec, and is the script's no more
    std::map<int, bool> writing;   // by pid: a run of its writes to standard output is going on
    int controller_pid = 0;
    std::size_t next_fork = 0;
    std::vector<fact> seen;
    const auto known = [&who_is, &controller_pid](int p) {
        if (p == controller_pid)
            return controller;
        const auto at = who_is.find(p);
        return at == who_is.end() ? outsider : at->second;
    };
    for (const event& e : events) {
        if (controller_pid == 0) {
            controller_pid = e.what == happening::starts ? e.pid : 0;   // forkscript's own first fact: it starts
            continue;
        }
        // Writes of a process to standard output are one print until it, or
        // a wait of its, does anything else, as the report has them.
        if (e.what != happening::writes || e.fd != 1)
            writing[e.pid] = false;
        if (e.what == happening::reaped || e.what == happening::orphaned)
            writing[e.other] = false;
        if (e.pid == controller_pid) {
            if (e.what == happening::forks && !who_is.contains(e.other))
                who_is[e.other] = 0;
            continue;
        }
        const int who = known(e.pid);
        if (who == outsider)
            continue;
        switch (e.what) {
        case happening::forks:
            if (!became[e.pid] && next_fork < forks.size()) {
                const int child = forks[next_fork++].other;
                who_is[e.other] = child;
                seen.push_back({.kind = fact::forks, .who = who, .other = child});
            }
            break;
        case happening::exits:
            seen.push_back({.kind = fact::exits, .who = who, .status = e.code});
            break;
        case happening::killed:
            seen.push_back({.kind = fact::exits, .who = who, .status = killed_status});
            break;
        case happening::orphaned:
            seen.push_back({.kind = fact::orphaned, .who = who, .other = known(e.other)});
            break;
        case happening::reaped:
            // Reaped by the kernel at once (other 0): by no process of the run.
            seen.push_back({.kind = fact::reaped, .who = who, .other = e.other == 0 ? outsider : known(e.other)});
            break;
        case happening::writes:
            if (e.fd == 1 && !became[e.pid] && !writing[e.pid])
                seen.push_back({.kind = fact::prints, .who = who});
            writing[e.pid] = e.fd == 1;
            break;
        case happening::execs: {
            became[e.pid] = true;
            const std::string path = e.argv.empty() ? e.name : e.argv.front();
            seen.push_back({.kind = fact::execs, .who = who, .words = {path.substr(path.rfind('/') + 1)}});
            break;
        }
        default:
            break;
        }
    }
    return seen;
}

namespace {

// Whether SEEN is the rules' fact F, as far as a trace can tell.
bool same(const fact& f, const fact& seen)
{
    if (f.kind != seen.kind || f.who != seen.who)
        return false;
    switch (f.kind) {
    case fact::forks:
    case fact::reaped:
    case fact::orphaned:
        return f.other == seen.other;
    case fact::exits:
        return f.status == program_status || f.status == seen.status;
    case fact::execs:
        return !seen.words.empty() && f.words.front().substr(f.words.front().rfind('/') + 1) == seen.words.front();
    default:
        return true;
    }
}

// For each fact of SEEN, the index of the rules' fact of O it is, taking
// the first not yet taken; o.facts.size() for none.
std::vector<std::size_t> matches(const outcome& o, const std::vector<fact>& seen)
{
    std::vector<bool> taken(o.facts.size(), false);
    std::vector<std::size_t> out;
    for (const fact& k : seen) {
        std::size_t i = 0;
        while (i < o.facts.size() && (taken[i] || !same(o.facts[i], k)))
            i++;
        if (i < o.facts.size())
            taken[i] = true;
        out.push_back(i);
    }
    return out;
}

} // namespace

std::vector<fact> timed(const outcome& o, std::vector<fact> seen)
{
    const std::vector<std::size_t> m = matches(o, seen);
    int step = 0;
    for (std::size_t i = 0; i < seen.size(); i++) {
        if (m[i] < o.facts.size())
            step = o.facts[m[i]].step;
        seen[i].step = step;
    }
    return seen;
}

std::vector<std::string> differences(const script& s, const outcome& o, const std::vector<fact>& seen)
{
    std::vector<std::string> out;
    const std::vector<std::size_t> m = matches(o, seen);
    std::vector<bool> matched(o.facts.size(), false);
    const fact* last = nullptr;   // the latest in the script of those seen so far
    for (std::size_t i = 0; i < seen.size(); i++) {
        if (m[i] == o.facts.size()) {
            out.push_back("the kernel: " + told(s, seen[i]) + "; the rules say no such thing");
            continue;
        }
        const fact& f = o.facts[m[i]];
        matched[m[i]] = true;
        if (last != nullptr && f.step < last->step)
            out.push_back("the kernel: " + told(s, f) + ", after " + told(s, *last) + "; the rules: before it");
        else
            last = &f;
    }
    for (std::size_t i = 0; i < o.facts.size(); i++) {
        if (!matched[i] && o.facts[i].kind != fact::blocks)
            out.push_back("the rules: " + told(s, o.facts[i]) + "; the kernel did not");
    }
    return out;
}
