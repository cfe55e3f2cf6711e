/*
 * Checks the trace lines that DebugPrint sends to standard error, the writer that brings them out,
 * and the helpers that shorten file and function names. The form tests go through Items, which
 * captures one line, checks its prefix and returns the rest for comparison. The writer tests point
 * standard error at a file or a pipe themselves, and first flush so that older lines do not land
 * there. Since Prefix builds the expected text with the name helpers, those helpers have their own
 * tables at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Models/DebugModel.h"
#include "Support/CaptureStderr.h"
#include "Support/TempTree.h"
#include "Utils/Utils.h"

namespace {

using Utils::Value;

// The names themselves are checked against tables below.
std::string Prefix(const std::source_location& where) {
    return ">[DEV]>[" + std::to_string(where.line()) + "]" +
           Models::DebugSourceFile(where.file_name()) + "(" +
           Models::DebugShortFunctionName(where.function_name()) + "): ";
}

// The text DebugPrint writes for the items, without the prefix and the line feed.
template <class... Ts>
std::string Items(const Ts&... items) {
    // Filled inside the lambda below, because only there is the place of the DebugPrint call
    // known.
    std::string prefix;
    // Both on one line, so the expected place is the one DebugPrint reports.
    // clang-format off
    std::string out = CaptureStderr([&] {
        prefix = Prefix(std::source_location::current()); Models::DebugPrint(items...);
    });
    // clang-format on
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    // These checks do not stop the function, since it has to return a string. A bad line is
    // reported here and the comparison in the caller then fails as well.
    EXPECT_FALSE(out.empty() || out.back() != '\n') << out;
    // Output shorter than the prefix and its line feed is returned whole. Cutting it would make
    // substr throw or its length wrap around.
    if (out.size() < prefix.size() + 1) return out;
    return out.substr(prefix.size(), out.size() - prefix.size() - 1);
}

// The prefix ends in a colon and a space, and both stay even when nothing follows them.
TEST(DebugPrint, NoItemsWritesThePlaceAndALineFeed) {
    std::string expected;
    // clang-format off
    std::string out = CaptureStderr([&] {
        expected = Prefix(std::source_location::current()) + "\n"; Models::DebugPrint();
    });
    // clang-format on
    EXPECT_EQ(out, expected);
}

TEST(DebugPrint, ThePlaceIsTheCallerShortlyNamed) {
    std::string out = CaptureStderr([] { Models::DebugPrint("x"); });
    // The file relative to the source tree, the function without signature or namespaces.
    EXPECT_NE(out.find("]tests/Models/DebugModel/DebugModelTest.cpp("), std::string::npos) << out;
    EXPECT_NE(out.find("(DebugPrint_ThePlaceIsTheCallerShortlyNamed_Test::TestBody): x\n"),
              std::string::npos)
        << out;

    // A single-name argument is a call, not a declaration.
    std::string text = "y";
    out = CaptureStderr([&] { Models::DebugPrint(text); });
    // Must stop the test on short output, as size() - 5 would wrap around to a huge position.
    ASSERT_GT(out.size(), 5u);
    EXPECT_EQ(out.substr(out.size() - 5), "): y\n");
}

TEST(DebugPrint, ItemsOneAfterTheOtherWithoutSeparators) {
    EXPECT_EQ(Items("a", 1, true), "a1true");
    EXPECT_EQ(Items(std::string("host"), ":", 8080), "host:8080");
    EXPECT_EQ(Items(Value("a"), Value(1), Value(true)), "a1true");
    EXPECT_EQ(Items(), "");
}

// Floating numbers have a sign, six decimals and an exponent of at least three digits: -0.00125 is
// -1.25 times ten to the minus three, so "-1.250000e-003". The last decimal is rounded, as
// 123456789.0 shows with "+1.234568e+008". Whole numbers are written plainly, and -9000000000 is
// there because it does not fit in 32 bits.
TEST(DebugPrint, ScalarForms) {
    struct Case {
        Value item;
        std::string text;
    };
    const Case cases[] = {
        {Value(), "nil"},
        {Value(false), "false"},
        {Value(""), ""},
        {Value(-42), "-42"},
        {Value(std::int64_t{-9000000000}), "-9000000000"},
        {Value(2.0), "+2.000000e+000"},
        {Value(1.5), "+1.500000e+000"},
        {Value(0.0), "+0.000000e+000"},
        {Value(-0.00125), "-1.250000e-003"},
        {Value(0.1), "+1.000000e-001"},
        {Value(2.0 / 3.0), "+6.666667e-001"},
        {Value(123456789.0), "+1.234568e+008"},
        {Value(1e100), "+1.000000e+100"},
        {Value(-1e-300), "-1.000000e-300"},
        {Value(std::nan("")), "NaN"},
        {Value(std::numeric_limits<double>::infinity()), "+Inf"},
        {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(Items(c.item), c.text) << c.text;
}

TEST(DebugPrint, PlainValuesMatchTheirDynamicForms) {
    EXPECT_EQ(Items(2.0), "+2.000000e+000");
    EXPECT_EQ(Items(0.25f), "+2.500000e-001");
    // With no separators the five numbers -7, 7, -7, 7 and -1 run together.
    EXPECT_EQ(Items(-7L, 7UL, -7LL, 7ULL, short{-1}), "-77-77-1");
    // The one-byte integers must come out as the numbers -5 and 200, not as characters. A plain
    // char, checked below, is written as the character itself.
    EXPECT_EQ(Items(std::int8_t{-5}, std::uint8_t{200}, std::uint16_t{65535},
                    std::uint32_t{4000000000u}, std::numeric_limits<std::uint64_t>::max()),
              "-5200655354000000000"
              "18446744073709551615");
    EXPECT_EQ(Items(false), "false");
    EXPECT_EQ(Items('c'), "c");
    EXPECT_EQ(Items(nullptr), "nil");
    const char* none = nullptr;
    // A null text pointer is written as a bare nil, unlike the null pointers to numbers in the
    // next test, which keep their star.
    EXPECT_EQ(Items(none), "nil");
    EXPECT_EQ(Items(std::string_view("view")), "view");
}

// Covers references held in a Value as well as plain C++ pointers, which must give the same forms.
TEST(DebugPrint, ReferencesToTextsAndNumbersAreStarred) {
    EXPECT_EQ(Items(Utils::MakeReference(Value(2.0))), "*+2.000000e+000");
    EXPECT_EQ(Items(Utils::MakeReference(Value("t"))), "*t");
    EXPECT_EQ(Items(Utils::MakeReference(Value(9))), "*9");
    EXPECT_EQ(Items(Utils::MakeReference(Value(std::int64_t{-9000000000}))), "*-9000000000");
    EXPECT_EQ(Items(Value(Utils::Reference{})), "*nil");
    // A reference to a flag or a list has no starred form: its JSON is written.
    EXPECT_EQ(Items(Utils::MakeReference(Value(true))), "true");
    EXPECT_EQ(Items(Utils::MakeReference(Value(Utils::TextList{"x"}))), R"(["x"])");

    int number = 5;
    double real = 2.0;
    std::string text = "s";
    bool flag = true;
    const int* no_number = nullptr;
    const bool* no_flag = nullptr;
    Value dynamic(3);
    const Value* no_value = nullptr;
    EXPECT_EQ(Items(&number), "*5");
    EXPECT_EQ(Items(&real), "*+2.000000e+000");
    EXPECT_EQ(Items(&text), "*s");
    EXPECT_EQ(Items(no_number), "*nil");
    EXPECT_EQ(Items(&flag), "true");
    // A pointer to a flag is written as JSON, so a null one gives JSON's null and not "*nil".
    EXPECT_EQ(Items(no_flag), "null");
    // The star depends on what the Value holds: here it is the number 3, so the pointer is written
    // like a pointer to a number.
    EXPECT_EQ(Items(&dynamic), "*3");
    EXPECT_EQ(Items(no_value), "*nil");
}

TEST(DebugPrint, CompositeValuesAsJSON) {
    EXPECT_EQ(Items(Value(Utils::TextList{"x", "y"})), R"(["x","y"])");
    EXPECT_EQ(Items(Utils::TextList{"x", "y"}), R"(["x","y"])");
    // Keys come out sorted although b was given first, and "<" is escaped. Inside JSON the number
    // 1.0 is written as 1, not in the exponent form used for an item of its own.
    EXPECT_EQ(Items(Utils::MakeDictionary({{"b", Value(1.0)}, {"a", Value("<")}})),
              R"({"a":"\u003c","b":1})");
    EXPECT_EQ(Items(Utils::MakeList({Value(Utils::TextList{"d.com"}), Value("d.com")})),
              R"([["d.com"],"d.com"])");
    // Bytes become base64 text in JSON, so "hi" gives "aGk=".
    EXPECT_EQ(Items(Value(Utils::Bytes{"hi"})), R"("aGk=")");
    EXPECT_EQ(Items(Utils::MakeList()), "[]");
}

TEST(DebugPrint, ValuesWithoutJSONFallBackToAddresses) {
    const RE2 address(R"(\(0x[0-9a-f]+,0x[0-9a-f]+\))");
    Value function(Utils::Function{[](const Utils::List&) { return Value(); }});
    EXPECT_TRUE(RE2::FullMatch(Items(function), address)) << Items(function);
    // One function in the list is enough to leave the whole list without JSON, so a single pair of
    // addresses stands for all of it.
    std::string in_list = Items(Utils::MakeList({function}));
    EXPECT_TRUE(RE2::FullMatch(in_list, address)) << in_list;
    struct Record {
        int field = 1;
    } record;
    EXPECT_TRUE(RE2::FullMatch(Items(record), address)) << Items(record);
    // Two values of one kind share the kind's address and differ in their data's.
    Record other;
    // Both records are alive at once, so their data cannot share an address. The part before the
    // comma names the kind and must be equal.
    std::string first = Items(record), second = Items(other);
    EXPECT_EQ(first.substr(0, first.find(',')), second.substr(0, second.find(',')));
    EXPECT_NE(first, second);
}

// Each line is over 2000 characters long, so lines written in pieces by eight threads would easily
// mix and fail the pattern.
TEST(DebugPrint, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    const std::string body(2000, 'z');
    std::string out = CaptureStderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) Models::DebugPrint("<", t, ":", body, ">");
            });
        }
        // Joining inside the capture makes sure that each line was handed over before standard
        // error is put back.
        for (std::thread& thread : threads) thread.join();
    });
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    // The thread is matched as a single digit, so kThreads has to stay at ten or below.
    const RE2 whole(R"(>\[DEV\]>\[\d+\][^(]+\(.*\): <\d:(z+)>)");
    while (std::getline(lines, line)) {
        ++count;
        std::string zs;
        EXPECT_TRUE(RE2::FullMatch(line, whole, &zs) && zs == body) << line.substr(0, 200);
    }
    // 8 threads with 150 lines each must give exactly 1200 lines, so none may be lost or split in
    // two.
    EXPECT_EQ(count, kThreads * kLines);
}

// Standard error sent to `fd` until Restore (or the end of the object). The trace is not
// flushed around the switch: these tests are about when the writer writes.
class StderrTo {
  public:
    // Keeps a duplicate of the old standard error to return to. After dup2 the stream has its own
    // descriptor, so the caller may close fd at once.
    explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrTo() { Restore(); }
    // May be called early and again by the destructor; the second call finds saved_ at -1 and does
    // nothing.
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

  private:
    // The former standard error, owned by this object until Restore closes it, then -1.
    int saved_;
};

TEST(DebugWriter, WritesWithinAPeriodWithoutBeingAsked) {
    // Brings out lines still waiting from earlier tests while standard error is the old one.
    Models::DebugFlush();
    TempTree tree;
    const std::string file = tree.Path("trace.txt");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    StderrTo redirect(fd);
    ::close(fd);
    Models::DebugPrint("unprompted line");
    // No flush: the writer's own period brings the line out.
    std::string seen;
    // Only an upper bound for a slow machine. The loop ends as soon as the line is in the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find("): unprompted line\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The file is opened anew and read from its start each time, so a line caught half written
        // is seen whole on a later round.
        std::ifstream in(file, std::ios::binary);
        seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    redirect.Restore();
    EXPECT_NE(seen.find("): unprompted line\n"), std::string::npos) << seen;
}

// A write to a pipe without a reader fails and by default also raises SIGPIPE, which ends the
// process. Reaching the checks shows that tracing does not let that happen.
TEST(DebugWriter, AClosedPipeDropsAndCountsTheLinesAndTheProcessGoesOn) {
    Models::DebugFlush();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // nobody will ever read
    // The counter runs on for the whole process, so only the difference is meaningful.
    const std::uint64_t before = Models::DebugDropped();
    {
        StderrTo redirect(ends[1]);
        ::close(ends[1]);
        for (int i = 0; i < 10; ++i) Models::DebugPrint("into a closed pipe ", i);
        // The flush has to happen before the scope ends, or the waiting lines could go to the
        // restored standard error. It reports success although the lines were dropped, because
        // nothing is left waiting.
        EXPECT_TRUE(Models::DebugFlush());
    }
    EXPECT_EQ(Models::DebugDropped() - before, 10u);
    // Still tracing afterwards.
    std::string out = CaptureStderr([] { Models::DebugPrint("after"); });
    EXPECT_NE(out.find("): after\n"), std::string::npos) << out;
}

// 8000 lines of more than 1000 characters make over 8 MB. The prints run on the thread that later
// starts the reader, so a DebugPrint that waited for room would hang the test.
TEST(DebugWriter, AFullBufferDropsLinesInsteadOfWaitingAndSaysHowMany) {
    Models::DebugFlush();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::uint64_t before = Models::DebugDropped();
    constexpr int kLines = 8000;
    const std::string body(1000, 'p');
    std::string received;
    {
        StderrTo redirect(ends[1]);
        ::close(ends[1]);
        // Nobody reads yet: far more than the pipe and the buffer hold. Every call returns.
        for (int i = 0; i < kLines; ++i) Models::DebugPrint("#", i, " ", body);
        // Started only after the last print. It alone touches received until it is joined, so the
        // text needs no lock.
        std::thread reader([&received, fd = ends[0]] {
            char chunk[65536];
            ssize_t got;
            while ((got = ::read(fd, chunk, sizeof chunk)) > 0) received.append(chunk, got);
        });
        // Runs while the reader empties the pipe, with a longer limit because several chunks may
        // have to pass through it.
        EXPECT_TRUE(Models::DebugFlush(std::chrono::seconds(30)));
        // Has to come before the join: read returns 0 only once no write end is open, and until
        // then the reader would never finish.
        redirect.Restore();  // the last write end: the reader sees the end
        reader.join();
        ::close(ends[0]);
    }
    const std::uint64_t dropped = Models::DebugDropped() - before;
    // Without a single dropped line the sums below would prove nothing about dropping.
    EXPECT_GT(dropped, 0u);

    // What arrived: whole lines in the order written, and notes whose counts add up to what
    // was dropped.
    std::istringstream lines(received);
    std::string line;
    int arrived = 0;
    int last = -1;
    std::uint64_t noted = 0;
    const RE2 numbered(R"(>\[DEV\]>\[\d+\][^(]+\([^)]*\): #(\d+) (p+))");
    // The writer reports drops in trace lines of its own, which name Models/DebugModel.cpp as
    // their place and so cannot be taken for the numbered lines.
    const RE2 note(R"(>\[DEV\]>\[\d+\]Models/DebugModel\.cpp\([^)]*\): dropped (\d+) trace lines)");
    while (std::getline(lines, line)) {
        int number = 0;
        std::string ps;
        std::uint64_t count = 0;
        if (RE2::FullMatch(line, numbered, &number, &ps)) {
            EXPECT_EQ(ps, body);
            // Gaps are allowed but no step back: 5 may be followed by 9 when 6 to 8 were dropped,
            // never by 4 or by 5 again.
            EXPECT_GT(number, last);
            last = number;
            ++arrived;
        } else if (RE2::FullMatch(line, note, &count)) {
            noted += count;
        } else {
            ADD_FAILURE() << "not a whole line: " << line.substr(0, 120);
        }
    }
    // The notes in the output and the counter must agree, so a reader of the trace alone learns
    // the full loss.
    EXPECT_EQ(noted, dropped);
    // Each line either arrived or was counted: with 3000 arrived, exactly 5000 must have been
    // dropped.
    EXPECT_EQ(static_cast<std::uint64_t>(arrived) + dropped, static_cast<std::uint64_t>(kLines));
}

TEST(DebugStackLineModel, RecordsThePlace) {
    // The first model keeps its names as given, without shortening. The one made from a
    // source_location below has both names shortened.
    Models::DebugStackLineModel model = Models::NewDebugStackLineModel(12, "a.cpp", "f()");
    EXPECT_EQ(model.Line, 12);
    EXPECT_EQ(model.File, "a.cpp");
    EXPECT_EQ(model.Method, "f()");

    std::source_location here = std::source_location::current();
    Models::DebugStackLineModel place = Models::NewDebugStackLineFromPlace(here);
    EXPECT_EQ(place.Line, static_cast<long>(here.line()));
    EXPECT_EQ(place.File, "tests/Models/DebugModel/DebugModelTest.cpp");
    EXPECT_EQ(place.Method, "DebugStackLineModel_RecordsThePlace_Test::TestBody");
    EXPECT_EQ(Models::DebugPrefix(model), ">[DEV]>[12]a.cpp(f()): ");
}

// Return type, parameters and outer namespaces go, so "void Drivers::HTTPDriver::Run()" leaves
// "HTTPDriver::Run". Spaces, brackets and "::" inside template arguments or parameter lists must
// not be taken for the end or the start of the name. An anonymous namespace does not count as a
// name, which leaves Helper alone.
TEST(DebugShortFunctionName, KeepsTheLastTwoNamesOfTheFunction) {
    const struct {
        const char* signature;
        const char* name;
    } cases[] = {
        {"int main()", "main"},
        {"void Drivers::HTTPDriver::Run()", "HTTPDriver::Run"},
        {"virtual std::pair<std::shared_ptr<std::map<std::__cxx11::basic_string<char>, "
         "Utils::Value, std::less<void> > >, bool> Managers::RoutesManager::Go(const "
         "Interfaces::RequestModelInterface&, const Utils::DictionaryPtr&, const "
         "Utils::TextList&)",
         "RoutesManager::Go"},
        {"std::unique_ptr<Drivers::URLPathDriver> Drivers::NewURLPathDriver(Models::KovraModel)",
         "Drivers::NewURLPathDriver"},
        {"Drivers::HTTPDriver::HTTPDriver()", "HTTPDriver::HTTPDriver"},
        // A lambda: the function it sits in.
        {"Drivers::HTTPDriver::Run()::<lambda()>", "HTTPDriver::Run"},
        {"Managers::ApplicationsManager::Add(const Utils::Value&, bool)::<lambda(const "
         "Utils::Value&)>",
         "ApplicationsManager::Add"},
        // GCC's template note and both compilers' anonymous namespaces.
        {"void Models::DebugPrint(const DebugFirstItem&, const Items& ...) [with Items = {int}]",
         "Models::DebugPrint"},
        {"virtual void {anonymous}::DebugPrint_X_Test::TestBody()", "DebugPrint_X_Test::TestBody"},
        {"void (anonymous namespace)::Helper(int)", "Helper"},
        {"std::vector<int> Utils::Sorted<std::less<int> >(std::vector<int>)",
         "Utils::Sorted<std::less<int> >"},
        // Operators whose symbols look like brackets.
        {"bool {anonymous}::Less::operator()(int, int) const", "Less::operator()"},
        {"bool Utils::Value::operator<(const Utils::Value&) const", "Value::operator<"},
        {"Utils::Value& Utils::Value::operator=(Utils::Value&&)", "Value::operator="},
        {"Utils::Value::operator bool() const", "Value::operator bool"},
        // Nothing to read: given back as it came.
        {"", ""},
        {"((((", "(((("},
        {"<<<<>", "<<<<>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Models::DebugShortFunctionName(c.signature), c.name) << c.signature;
    }
}

// The src folder is cut off while tests stays in the name. When a path has src twice, the last one
// counts: /home/builder/src/kovra/src/Main/main.cpp gives Main/main.cpp.
TEST(DebugSourceFile, NamesTheFileRelativeToTheSourceTree) {
    const struct {
        const char* compiled;
        const char* relative;
    } cases[] = {
        {"/home/builder/work/kovra/src/Managers/RoutesManager.cpp", "Managers/RoutesManager.cpp"},
        // A build folder below the tree, with paths made relative by a compiler cache.
        {"../src/Models/DebugModel.h", "Models/DebugModel.h"},
        {"../../src/Utils/Value.h", "Utils/Value.h"},
        {"src/Drivers/HTTPDriver.cpp", "Drivers/HTTPDriver.cpp"},
        {"/home/builder/src/kovra/src/Main/main.cpp", "Main/main.cpp"},
        {"/builds/kovra/tests/e2e/server/ServerTest.cpp", "tests/e2e/server/ServerTest.cpp"},
        {"tests/Utils/CheckTest.cpp", "tests/Utils/CheckTest.cpp"},
        // Outside the tree: as it was.
        {"/usr/include/c++/12/bits/stl_vector.h", "/usr/include/c++/12/bits/stl_vector.h"},
        {"main.cpp", "main.cpp"},
    };
    for (const auto& c : cases) EXPECT_EQ(Models::DebugSourceFile(c.compiled), c.relative);
}

}  // namespace
