// predict: asks what one of the kit's programs will do before showing what it
// did. Each question is drawn from a seed, a class's or a student's own; the
// answer is checked against a key the kit computes with its own code, and the
// reveal shows what can happen, and, where it runs the program, what
// happened here.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "csv.h"
#include "exercise.h"
#include "fail.h"

namespace {

const char* const usage =
    "usage: predict [ID [--seed N | --student NAME]]\n"
    "       predict ask|key|reveal ID [--seed N | --student NAME]\n"
    "       predict check ID [--seed N | --student NAME] ANSWER\n"
    "       predict roster FILE [--exercises ID,ID...]\n"
    "       predict grade FILE [--roster FILE] [--totals FILE]\n";

const char* const help =
    "predict: exercises that ask what a program of the kit will do, grade the answer, and reveal\n"
    "what it did; for teachers, every student's questions and keys, and a class's answers graded.\n"
    "predict with no arguments lists the exercises.\n";
const char* const options =
    "options:\n"
    "  --seed N           the question seed N draws (decimal, or 0x and hexadecimal digits)\n"
    "  --student NAME     the student's own question\n"
    "  --exercises ID,... the exercises of the roster, when not all\n"
    "  --roster FILE      mark a name not in FILE (one a line) an unknown student\n"
    "  --totals FILE      write each student's answers right and given to FILE\n"
    "  --help             print this and exit\n";

// predict's own failures (a call, a write, a program that a reveal runs)
// end with 2, as everything else it cannot do: 1 is kept for a wrong answer.
int cannot(int status)
{
    return status == 0 ? 0 : 2;
}

int written()
{
    return cannot(flush_output());
}

// Names an option predict does not know, in one line.
int unknown_option(const std::string& arg)
{
    static_cast<void>(std::fprintf(stderr, "%s: unknown option %s; predict --help gives the usage\n", program_invocation_short_name, arg.c_str()));
    return 2;
}

int misused()
{
    static_cast<void>(std::fputs(usage, stderr));
    return 2;
}

// Says that no exercise has that id, and which do.
int unknown(const std::string& id, const std::string& where = "")
{
    std::string ids;
    for (const exercise& e : exercises())
        ids += (ids.empty() ? "" : ", ") + std::string(e.id);
    static_cast<void>(std::fprintf(stderr, "%s: %sno exercise %s; the exercises are %s\n", program_invocation_short_name,
                                   where.c_str(), id.c_str(), ids.c_str()));
    return 2;
}

// An exercise and the seed of its question, from ID and the options after it.
struct asked {
    const exercise* e = nullptr;
    std::uint64_t seed = lecture_seed;
};

// Reads ID [--seed N | --student NAME] from args, leaving what follows.
// Returns 0, or the exit status after saying what is wrong.
int read_asked(std::vector<std::string>& args, asked& a)
{
    if (args.empty())
        return misused();
    const std::string id = args.front();
    args.erase(args.begin());
    if (id.size() > 2 && id.rfind("--", 0) == 0 && id != "--seed" && id != "--student" && id != "--help")
        return unknown_option(id);
    if (id.empty() || id[0] == '-')
        return misused();
    a.e = find_exercise(id);
    if (a.e == nullptr)
        return unknown(id);
    if (args.size() >= 2 && args[0] == "--seed") {
        const std::string& n = args[1];
        // The roster writes seeds as 0x and hexadecimal digits, which no
        // spreadsheet takes for a number and rounds.
        const bool hex = n.rfind("0x", 0) == 0 || n.rfind("0X", 0) == 0;
        const std::string digits = hex ? n.substr(2) : n;
        char* end = nullptr;
        errno = 0;
        a.seed = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
        if (digits.empty() || std::isxdigit(static_cast<unsigned char>(digits[0])) == 0 || *end != '\0' || errno == ERANGE) {
            static_cast<void>(std::fprintf(stderr, "%s: the seed %s is not a whole number from 0 to 18446744073709551615, "
                                                   "nor 0x and up to 16 hexadecimal digits\n",
                                           program_invocation_short_name, n.c_str()));
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    } else if (args.size() >= 2 && args[0] == "--student") {
        a.seed = student_seed(args[1], id);
        args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && (args[0] == "--seed" || args[0] == "--student")) {
        return misused();
    } else if (!args.empty() && args[0].size() > 2 && args[0].rfind("--", 0) == 0) {
        return unknown_option(args[0]);
    }
    return 0;
}

void say(const grade& g, const exercise& e)
{
    if (g.mark == grade::right)
        std::puts("Right.");
    else
        std::printf("Wrong: %s.\nHint: %s\n", g.why.c_str(), e.hint);
}

// Asks the question, reads answers until one can be read, grades it and reveals.
int interactive(const asked& a)
{
    std::printf("%s\n", a.e->question(a.seed).c_str());
    grade g{grade::unreadable, ""};
    while (g.mark == grade::unreadable) {
        std::printf("Your answer (%s): ", a.e->form);
        if (std::fflush(stdout) == EOF)
            return cannot(fail("write", errno));
        std::string answer;
        if (!std::getline(std::cin, answer)) {
            if (std::cin.bad())
                return cannot(fail("read", errno));
            static_cast<void>(std::fprintf(stderr, "\n%s: no answer before the end of the input; nothing graded\n",
                                           program_invocation_short_name));
            return 2;
        }
        g = a.e->check(a.seed, answer);
        if (g.mark == grade::unreadable)
            std::printf("That cannot be read: %s.\n", unreadable(*a.e, g).c_str());
    }
    say(g, *a.e);
    std::puts("\nWhat happens:");
    if (std::fflush(stdout) == EOF)
        return cannot(fail("write", errno));
    if (a.e->reveal(a.seed) != 0 || written() != 0)
        return 2;
    return g.mark == grade::right ? 0 : 1;
}

// A class list or a file of answers is far smaller: anything longer, such
// as /dev/zero, is a mistake, and is not read to its end.
constexpr std::size_t most_read = std::size_t{1024} * 1024;

// The whole of FILE. Returns 0, or the exit status after saying why not.
int read_file(const std::string& path, std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        fail("open", errno, path.c_str());
        return 2;
    }
    char buf[65536];
    std::size_t got = 0;
    while (text.size() <= most_read && (got = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, got);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    static_cast<void>(std::fclose(f));
    if (failed) {
        fail("read", err, path.c_str());
        return 2;
    }
    if (text.size() > most_read) {
        static_cast<void>(std::fprintf(stderr, "%s: %s: longer than %zu bytes, more than any class list needs\n",
                                       program_invocation_short_name, path.c_str(), most_read));
        return 2;
    }
    return 0;
}

// A spreadsheet's UTF-8 export starts with a byte-order mark, which is no
// part of the first name or field.
void without_bom(std::string& text)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
}

// Whether a row is the heading a spreadsheet gives the columns, in any case.
bool heading(const std::vector<std::string>& fields)
{
    const char* const names[] = {"student", "exercise", "answer"};
    if (fields.size() != 3)
        return false;
    for (std::size_t i = 0; i < 3; i++) {
        if (fields[i].size() != std::strlen(names[i]) ||
            !std::equal(fields[i].begin(), fields[i].end(), names[i],
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return false;
    }
    return true;
}

int bad_input(const std::string& path, int line, const std::string& what)
{
    static_cast<void>(std::fprintf(stderr, "%s: %s:%d: %s\n", program_invocation_short_name, path.c_str(), line, what.c_str()));
    return 2;
}

// Every row is made before any is written: bad input leaves nothing half-written.
int write_all(const std::string& out)
{
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
        return cannot(fail("write", errno));
    return written();
}

// The names of a class list, one a line, blank lines left out. Returns 0,
// or the exit status after saying why not.
int names_in(const std::string& path, std::vector<std::string>& names)
{
    std::string text;
    if (const int status = read_file(path, text); status != 0)
        return status;
    without_bom(text);
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = text.find('\n', from);
        if (to == std::string::npos)
            to = text.size();
        std::string name = text.substr(from, to - from);
        from = to + 1;
        if (!name.empty() && name.back() == '\r')
            name.pop_back();
        if (name.find_first_not_of(" \t") != std::string::npos)
            names.push_back(name);
    }
    if (names.empty()) {
        static_cast<void>(std::fprintf(stderr, "%s: %s: no student names in it, one a line\n", program_invocation_short_name,
                                       path.c_str()));
        return 2;
    }
    return 0;
}

// The question, and the form its answer takes, with an example: a printed
// question or a roster's row is answered without the manual page.
std::string asking(const exercise& e, std::uint64_t seed)
{
    return e.question(seed) + "\nAnswer with " + e.form + ".";
}

// A seed as the roster writes it: in hexadecimal after 0x, which a
// spreadsheet keeps as text, where it would round 20 decimal digits to 15.
std::string seed_text(std::uint64_t seed)
{
    char text[24];
    static_cast<void>(std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(seed)));
    return text;
}

int roster(const std::string& path, const std::vector<const exercise*>& chosen)
{
    std::vector<std::string> names;
    if (const int status = names_in(path, names); status != 0)
        return status;
    std::string out = csv_row({"student", "exercise", "seed", "question", "key"});
    for (const std::string& name : names) {
        for (const exercise* e : chosen) {
            const std::uint64_t seed = student_seed(name, e->id);
            out += csv_row({name, e->id, seed_text(seed), asking(*e, seed), e->key(seed)});
        }
    }
    return write_all(out);
}

// Writes TEXT as the whole of the file at PATH. Returns 0, or the exit
// status after saying why not.
int write_file(const std::string& path, const std::string& text)   // NOLINT(bugprone-easily-swappable-parameters): the path, then the text, as fopen and fwrite have them
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        fail("open", errno, path.c_str());
        return 2;
    }
    const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    if (std::fclose(f) != 0 && whole)
        err = errno;
    else if (whole)
        return 0;
    fail("write", err, path.c_str());
    return 2;
}

// Where the grading of answers and their totals go.
struct grading {
    std::string path;
    std::string roster{};   // the class list the names must be on, if any
    std::string totals{};   // where the totals go, if anywhere
};

// Grades every row, and goes on past one that cannot be graded: a row with
// the wrong number of fields, an exercise or a student (by the roster) not
// known, or an answer that cannot be read is marked unreadable, saying
// why. Status 1 when any row is not right, 2 when the files cannot be read
// or written.
int grade_file(const grading& how)
{
    std::vector<std::string> enrolled;
    if (!how.roster.empty()) {
        if (const int status = names_in(how.roster, enrolled); status != 0)
            return status;
    }
    std::string text;
    if (const int status = read_file(how.path, text); status != 0)
        return status;
    without_bom(text);
    std::vector<csv_record> records;
    int bad_line = 0;
    if (!csv_records(text, records, bad_line))
        return bad_input(how.path, bad_line, "a quote is left open, or stands inside a field");
    std::string out = csv_row({"student", "exercise", "mark", "score", "why"});
    // Per student, in the order first met: answers right, and answers.
    std::vector<std::string> students;
    std::map<std::string, std::pair<int, int>> totals;
    int rows = 0;
    int not_right = 0;
    bool first = true;
    for (const csv_record& r : records) {
        const bool skipped = first && heading(r.fields);
        first = false;
        if (skipped || (r.fields.size() == 1 && r.fields[0].empty()))
            continue;
        rows++;
        const std::string name = r.fields[0];
        const std::string id = r.fields.size() > 1 ? r.fields[1] : "";
        const exercise* e = find_exercise(id);
        const bool known = how.roster.empty() || std::find(enrolled.begin(), enrolled.end(), name) != enrolled.end();
        grade g{grade::unreadable, ""};
        if (!known) {
            g.why = "unknown student: " + name + " is not on " + how.roster;
        } else if (r.fields.size() != 3) {
            g.why = "line " + std::to_string(r.line) + " holds " + std::to_string(r.fields.size()) +
                    " fields, not three (student, exercise, answer); quote a field that has a comma";
        } else if (e == nullptr) {
            g.why = "no exercise " + id + "; predict lists them";
        } else if (word_in(r.fields[2]).empty()) {
            g.why = "no answer is given; " + unreadable(*e, {grade::unreadable, ""});
        } else {
            g = e->check(student_seed(name, e->id), r.fields[2]);
            if (g.mark == grade::unreadable)
                g.why = unreadable(*e, g);
        }
        const char* const marks[] = {"right", "wrong", "unreadable"};
        out += csv_row({name, id, marks[g.mark], g.mark == grade::right ? "1" : "0", g.why});
        not_right += g.mark == grade::right ? 0 : 1;
        if (!known)
            continue;
        if (totals.count(name) == 0)
            students.push_back(name);
        auto& [right, all] = totals[name];
        right += g.mark == grade::right ? 1 : 0;
        all++;
    }
    if (rows == 0) {
        static_cast<void>(std::fprintf(stderr, "%s: %s: no answers in it\n", program_invocation_short_name, how.path.c_str()));
        return 2;
    }
    if (!how.totals.empty()) {
        // Everyone on the roster has a row, with 0 out of 0 for no answers.
        for (const std::string& name : enrolled) {
            if (totals.count(name) == 0) {
                students.push_back(name);
                totals[name] = {0, 0};
            }
        }
        std::string sums = csv_row({"student", "right", "out of"});
        for (const std::string& name : students)
            sums += csv_row({name, std::to_string(totals[name].first), std::to_string(totals[name].second)});
        if (const int status = write_file(how.totals, sums); status != 0)
            return status;
    }
    if (const int status = write_all(out); status != 0)
        return status;
    return not_right == 0 ? 0 : 1;
}

// The exercises named in a list such as A,B; all of them for none.
int chosen_exercises(const std::string& list, std::vector<const exercise*>& chosen)
{
    std::size_t from = 0;
    while (from <= list.size()) {
        std::size_t to = list.find(',', from);
        if (to == std::string::npos)
            to = list.size();
        const std::string id = list.substr(from, to - from);
        const exercise* e = find_exercise(id);
        if (e == nullptr)
            return unknown(id);
        chosen.push_back(e);
        from = to + 1;
    }
    return 0;
}

int list()
{
    for (const exercise& e : exercises())
        std::printf("%-18s %-12s %2d min  %s\n", e.id, e.program, e.minutes, e.gist);
    return written();
}

int command(std::vector<std::string> args)
{
    if (args.empty())
        return list();
    const std::string what = args.front();
    if (what == "--help" || what == "-h") {
        if (std::fputs(help, stdout) == EOF || std::fputs(usage, stdout) == EOF || std::fputs(options, stdout) == EOF)
            return cannot(fail("write", errno));
        return written();
    }
    if (what.size() > 1 && what[0] == '-')
        return unknown_option(what);
    if (what == "roster" || what == "grade") {
        if (args.size() < 2)
            return misused();
        if (what == "grade") {
            grading how{args[1]};
            for (std::size_t i = 2; i < args.size(); i += 2) {
                std::string* to = args[i] == "--roster" ? &how.roster : args[i] == "--totals" ? &how.totals : nullptr;
                if (to == nullptr && args[i].rfind('-', 0) == 0)
                    return unknown_option(args[i]);
                if (to == nullptr || i + 1 == args.size() || args[i + 1].empty())
                    return misused();
                *to = args[i + 1];
            }
            return grade_file(how);
        }
        std::vector<const exercise*> chosen;
        if (args.size() == 4 && args[2] == "--exercises") {
            if (const int status = chosen_exercises(args[3], chosen); status != 0)
                return status;
        } else if (args.size() > 2 && args[2] != "--exercises" && args[2].rfind('-', 0) == 0) {
            return unknown_option(args[2]);
        } else if (args.size() == 2) {
            std::transform(exercises().begin(), exercises().end(), std::back_inserter(chosen), [](const exercise& e) { return &e; });
        } else {
            return misused();
        }
        return roster(args[1], chosen);
    }
    const bool subcommand = what == "ask" || what == "check" || what == "key" || what == "reveal";
    if (subcommand)
        args.erase(args.begin());
    asked a;
    if (const int status = read_asked(args, a); status != 0)
        return status;
    if (what == "check") {
        if (args.size() != 1)
            return misused();
        const grade g = a.e->check(a.seed, args[0]);
        if (g.mark == grade::unreadable) {
            static_cast<void>(std::fprintf(stderr, "%s: cannot read the answer \"%s\": %s\n", program_invocation_short_name,
                                           args[0].c_str(), unreadable(*a.e, g).c_str()));
            return 2;
        }
        if (g.mark == grade::right)
            std::puts("right");
        else
            std::printf("wrong: %s\n", g.why.c_str());
        if (written() != 0)
            return 2;
        return g.mark == grade::right ? 0 : 1;
    }
    if (!args.empty())
        return misused();
    if (what == "ask")
        std::printf("%s\n", asking(*a.e, a.seed).c_str());
    else if (what == "key")
        std::printf("%s\n", a.e->key(a.seed).c_str());
    else if (what == "reveal")
        return a.e->reveal(a.seed) != 0 ? 2 : written();
    else
        return interactive(a);
    return written();
}

} // namespace

int main(int argc, char** argv)
{
    // A program a reveal runs may end before reading its input; that must
    // not end predict.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return cannot(fail("signal", errno));
    // Started by a parent that ignores SIGCHLD, predict would have what it
    // runs reaped by the kernel, and nothing for its wait to return.
    if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR)
        return cannot(fail("signal", errno));
    try {
        return command({argv + 1, argv + argc});
    } catch (const std::bad_alloc&) {
        return cannot(fail("malloc", ENOMEM));
    } catch (const std::length_error& e) {
        static_cast<void>(std::fprintf(stderr, "%s: the explorer could not finish: %s\n", program_invocation_short_name, e.what()));
        return 2;
    }
}
