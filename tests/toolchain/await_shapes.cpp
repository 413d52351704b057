// Every place a co_await can sit in a statement, checked for what a compiler may get wrong in
// a coroutine frame: the value that comes back, the number of constructions and destructions
// of the temporaries and locals around the await, and (under AddressSanitizer) any read of a
// frame slot that has been freed. Each shape runs in a coroutine that really suspends: the
// await parks the coroutine in a queue and a plain loop resumes it later, as an event loop does.
// Each shape runs twice: in a coroutine with locals of its own and in one without any, since
// compilers place the temporaries of a condition differently when the body declares nothing.
//
// Prints one line per shape and "all shapes ok" at the end; exits 1 if any shape went wrong.
// Plain C++20, no library but the standard one:
//   tests/toolchain/run.sh   (g++ and clang++, -O0 and -O2, with and without ASan + UBSan)

#include <sys/wait.h>
#include <unistd.h>

#include <coroutine>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

namespace {

// ---- a value type that notices double destruction and reads of dead objects ----------------

constexpr int alive = 0x600D;
constexpr int dead = 0xDEAD;
int live_count = 0;
int faults = 0;

struct tracked {
  int magic = alive;
  int value = 0;
  std::string payload;  // heap memory, so that a double free or a stale read shows under ASan

  explicit tracked(int v) : value(v), payload(40, static_cast<char>('a' + v % 26)) { ++live_count; }
  tracked(const tracked& o) : value(o.get()), payload(o.payload) { ++live_count; }
  tracked(tracked&& o) noexcept : value(o.get()), payload(std::move(o.payload)) { ++live_count; }
  tracked& operator=(tracked&& o) noexcept {
    value = o.get();
    payload = std::move(o.payload);
    get();
    return *this;
  }
  ~tracked() {
    if (magic != alive) ++faults;
    magic = dead;
    --live_count;
  }
  int get() const {
    if (magic != alive) ++faults;
    return value;
  }
  explicit operator bool() const { return get() != 0; }
};

// ---- a lazy task and an await that always suspends ---------------------------------------

std::deque<std::coroutine_handle<>> ready;

template <class T>
struct task {
  struct promise_type {
    T value{};
    std::coroutine_handle<> continuation = std::noop_coroutine();
    task get_return_object() { return task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct final_awaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };

  explicit task(std::coroutine_handle<promise_type> h) : h_(h) {}
  task(task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  ~task() {
    if (h_) h_.destroy();
  }

  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() { return std::move(h_.promise().value); }

  T run() {  // from plain code: start, then drive the queue until nothing is left
    ready.push_back(h_);
    while (!ready.empty()) {
      auto next = ready.front();
      ready.pop_front();
      next.resume();
    }
    return std::move(h_.promise().value);
  }

  std::coroutine_handle<promise_type> h_;
};

// Suspends, is resumed from the queue, then yields v.
template <class T>
struct later {
  T v;
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> h) { ready.push_back(h); }
  T await_resume() { return std::move(v); }
};

// The kinds of results the client awaits: a tracked object, Asio's (error, size) tuple, a
// string, an error code alone.
later<tracked> get(int v) { return {tracked(v)}; }
later<std::tuple<std::error_code, std::size_t>> wait_op(int err, std::size_t n) {
  return {{std::error_code(err, std::generic_category()), n}};
}
later<std::error_code> flush(int err) { return {std::error_code(err, std::generic_category())}; }
later<bool> truth(bool b) { return {b}; }

// An await whose argument is a temporary with a destructor (the request text, a buffer).
task<int> consume(const tracked& t) {
  co_await truth(true);  // suspend while holding the reference
  co_return t.get();
}
task<int> consume_by_value(tracked t) {
  co_await truth(true);
  co_return t.get();
}

// ---- the shapes ---------------------------------------------------------------------------
// Each returns a number computed from the awaited values; main compares it with the number a
// correct compiler gives. The *_bare variants declare no local of their own.

task<int> if_init_bindings(int err) {
  int extra = 1;
  if (auto [ec, n] = co_await wait_op(err, 7); ec) co_return 100 + extra;
  else co_return static_cast<int>(n) + extra;
}
task<int> if_init_bindings_bare(int err) {
  if (auto [ec, n] = co_await wait_op(err, 7); ec) co_return 100;
  co_return 7;
}

task<int> if_init_tracked(int v) {
  int extra = 1;
  if (auto t = co_await get(v); t.get() > 2) co_return t.get() + extra;
  co_return -1;
}

task<int> if_decl_condition(int v) {
  int extra = 1;
  if (auto t = co_await get(v)) co_return t.get() + extra;
  co_return -1;
}
task<int> if_decl_condition_bare(int v) {
  if (auto t = co_await get(v)) co_return t.get();
  co_return -1;
}

task<int> if_condition(int err) {
  int extra = 1;
  if (co_await flush(err)) co_return 100 + extra;
  co_return extra;
}
task<int> if_condition_bare(int err) {
  if (co_await flush(err)) co_return 100;
  co_return 0;
}

task<int> if_negated_tracked(int v) {
  int extra = 1;
  if (!(co_await get(v))) co_return -1;
  co_return v + extra;
}
task<int> if_negated_tracked_bare(int v) {
  if (!(co_await get(v))) co_return -1;
  co_return v;
}

task<int> if_compared_tracked(int v) {
  int extra = 1;
  if ((co_await get(v)).get() == 3) co_return 3 + extra;
  co_return -1;
}

task<int> if_short_circuit(bool first, int v) {
  int extra = 1;
  if (first && (co_await get(v)).get() == v) co_return v + extra;
  co_return -1;
}
task<int> if_short_circuit_bare(bool first, int v) {
  if (first && (co_await get(v)).get() == v) co_return v;
  co_return -1;
}

task<int> while_condition(int times) {
  int count = 0;
  while ((co_await get(count)).get() < times) ++count;
  co_return count;
}
task<int> while_condition_bare(int times) {
  while ((co_await get(times)).get() > 0) co_return times;
  co_return -1;
}

task<int> while_bool(int times) {
  int count = 0;
  while (co_await truth(count < times)) ++count;
  co_return count;
}

task<int> while_short_circuit(int times) {
  int count = 0;
  while (count < 100 && (co_await get(count)).get() < times) ++count;
  co_return count;
}

task<int> do_while_condition(int times) {
  int count = 0;
  do ++count;
  while ((co_await get(count)).get() < times);
  co_return count;
}

task<int> for_header(int times) {
  int sum = 0;
  for (auto t = co_await get(0); t.get() < times; t = co_await get(t.get() + 1)) sum += t.get();
  co_return sum;
}

task<int> for_condition(int times) {
  int count = 0;
  for (; (co_await get(count)).get() < times; ++count) {
  }
  co_return count;
}

task<int> switch_condition(int v) {
  int extra = 1;
  switch ((co_await get(v)).get()) {
    case 3: co_return 30 + extra;
    default: co_return -1;
  }
}
task<int> switch_condition_bare(int v) {
  switch ((co_await get(v)).get()) {
    case 3: co_return 30;
    default: co_return -1;
  }
}

task<int> ternary_both(bool which) {
  int extra = 1;
  auto t = which ? co_await get(5) : co_await get(6);
  co_return t.get() + extra;
}

task<int> ternary_one_side(bool which) {
  int extra = 1;
  auto t = which ? co_await get(5) : tracked(9);
  co_return t.get() + extra;
}

task<int> ternary_in_condition(bool which) {
  int extra = 1;
  if ((which ? co_await get(5) : tracked(0)).get() == 5) co_return 5 + extra;
  co_return -1;
}

task<int> temporary_argument(int v) {
  int extra = 1;
  int got = co_await consume(tracked(v));
  co_return got + extra;
}

task<int> temporary_by_value(int v) {
  int extra = 1;
  int got = co_await consume_by_value(tracked(v));
  co_return got + extra;
}

task<int> temporary_argument_in_if(int v) {
  int extra = 1;
  if (co_await consume(tracked(v)) == v) co_return v + extra;
  co_return -1;
}

task<int> temporaries_around_await(int v) {
  int extra = 1;
  // A temporary made before the await in the same full-expression must live across it.
  int got = tracked(v).get() + (co_await get(v)).get() + std::string(30, 'x').size();
  co_return got + extra;
}

task<int> two_awaits_one_expression(int v) {
  int extra = 1;
  int got = (co_await get(v)).get() * 10 + (co_await get(v + 1)).get();
  co_return got + extra;
}

task<int> braced_argument(int v) {
  int extra = 1;
  int got = co_await consume_by_value(tracked{v});
  co_return got + extra;
}

// Where the locals sit: one declared after the condition at the top level, one only inside a
// nested block.
task<int> if_condition_local_after(int err) {
  if (co_await flush(err)) co_return 100;
  int extra = 1;
  co_return extra;
}
task<int> if_condition_local_nested(int err) {
  if (co_await flush(err)) {
    int extra = 100;
    co_return extra;
  }
  co_return 0;
}

task<int> for_condition_bare(int times) {
  for (; (co_await get(times)).get() > 0;) co_return times;
  co_return -1;
}

task<int> do_while_condition_bare(int times) {
  do co_await truth(true);
  while ((co_await get(times)).get() < 0);
  co_return times;
}

// An await in the body of an if or while without braces, the condition free of awaits.
task<int> await_in_unbraced_body_bare(bool flag) {
  if (flag) co_await get(1);
  while (!flag) co_return (co_await get(2)).get();
  co_return 1;
}

// A ternary whose operands need no destructor.
task<int> ternary_trivial(bool which) {
  int extra = 1;
#ifdef AWAIT_ON_BOTH_SIDES  // clang 14 -O2 crashes while splitting this coroutine
  int got = which ? co_await later<int>{5} : co_await later<int>{6};
#else
  int got = which ? 5 : co_await later<int>{6};
#endif
  co_return got + extra;
}
task<int> ternary_error_code(bool which) {
  int extra = 1;
  std::error_code ec = which ? co_await flush(5) : std::error_code();
  co_return ec.value() + extra;
}
task<int> ternary_string(bool which) {
  int extra = 1;
  std::string got = which ? std::string((co_await get(5)).payload) : std::string();
  co_return static_cast<int>(got.size()) + extra;
}

// The safe form every shape above can be written in: await into a local, then test it.
task<int> await_then_test(int err) {
  auto [ec, n] = co_await wait_op(err, 7);
  if (ec) co_return 100;
  co_return static_cast<int>(n);
}

// ---- the table ----------------------------------------------------------------------------

struct shape {
  const char* name;
  task<int> (*make)();
  int expected;
};

const shape shapes[] = {
    {"if init, structured bindings (error)", [] { return if_init_bindings(5); }, 101},
    {"if init, structured bindings (none)", [] { return if_init_bindings(0); }, 8},
    {"if init, structured bindings, bare (error)", [] { return if_init_bindings_bare(5); }, 100},
    {"if init, structured bindings, bare (none)", [] { return if_init_bindings_bare(0); }, 7},
    {"if init, tracked value", [] { return if_init_tracked(3); }, 4},
    {"if declaration as condition", [] { return if_decl_condition(3); }, 4},
    {"if declaration as condition, bare", [] { return if_decl_condition_bare(3); }, 3},
    {"if condition, error code (error)", [] { return if_condition(5); }, 101},
    {"if condition, error code (none)", [] { return if_condition(0); }, 1},
    {"if condition, error code, bare (error)", [] { return if_condition_bare(5); }, 100},
    {"if condition, error code, bare (none)", [] { return if_condition_bare(0); }, 0},
    {"if !(co_await), tracked", [] { return if_negated_tracked(3); }, 4},
    {"if !(co_await), tracked, bare", [] { return if_negated_tracked_bare(3); }, 3},
    {"if (co_await).get() == x", [] { return if_compared_tracked(3); }, 4},
    {"if a && co_await (taken)", [] { return if_short_circuit(true, 3); }, 4},
    {"if a && co_await (skipped)", [] { return if_short_circuit(false, 3); }, -1},
    {"if a && co_await, bare", [] { return if_short_circuit_bare(true, 3); }, 3},
    {"while condition, tracked", [] { return while_condition(4); }, 4},
    {"while condition, tracked, bare", [] { return while_condition_bare(4); }, 4},
    {"while condition, bool", [] { return while_bool(4); }, 4},
    {"while a && co_await", [] { return while_short_circuit(4); }, 4},
    {"do-while condition", [] { return do_while_condition(4); }, 4},
    {"for init and increment", [] { return for_header(4); }, 6},
    {"for condition", [] { return for_condition(4); }, 4},
    {"switch condition", [] { return switch_condition(3); }, 31},
    {"switch condition, bare", [] { return switch_condition_bare(3); }, 30},
    {"ternary, await on both sides (true)", [] { return ternary_both(true); }, 6},
    {"ternary, await on both sides (false)", [] { return ternary_both(false); }, 7},
    {"ternary, await on one side (await)", [] { return ternary_one_side(true); }, 6},
    {"ternary, await on one side (other)", [] { return ternary_one_side(false); }, 10},
    {"ternary inside an if condition", [] { return ternary_in_condition(true); }, 6},
    {"temporary bound to a reference argument", [] { return temporary_argument(3); }, 4},
    {"temporary passed by value", [] { return temporary_by_value(3); }, 4},
    {"temporary argument inside an if condition", [] { return temporary_argument_in_if(3); }, 4},
    {"temporaries before the await, same expression", [] { return temporaries_around_await(3); }, 37},
    {"two awaits in one expression", [] { return two_awaits_one_expression(3); }, 35},
    {"braced temporary argument", [] { return braced_argument(3); }, 4},
    {"if condition, local declared after it", [] { return if_condition_local_after(5); }, 100},
    {"if condition, local only in a nested block", [] { return if_condition_local_nested(5); }, 100},
    {"for condition, bare", [] { return for_condition_bare(4); }, 4},
    {"do-while condition, bare", [] { return do_while_condition_bare(4); }, 4},
    {"await in an unbraced if/while body, bare", [] { return await_in_unbraced_body_bare(true); }, 1},
    {"ternary of ints", [] { return ternary_trivial(false); }, 7},
    {"ternary of error codes", [] { return ternary_error_code(true); }, 6},
    {"ternary, await inside one operand's expression", [] { return ternary_string(true); }, 41},
    {"await into a local, then test (error)", [] { return await_then_test(5); }, 100},
    {"await into a local, then test (none)", [] { return await_then_test(0); }, 7},
};

// Runs one shape; 0 when it gave the right value and left no object alive or damaged.
int run_one(const shape& s) {
  live_count = 0;
  faults = 0;
  int got;
  {
    auto t = s.make();
    got = t.run();
  }
  const bool ok = got == s.expected && live_count == 0 && faults == 0;
  std::printf("%-50s %s", s.name, ok ? "ok" : "WRONG");
  if (!ok) std::printf(" (value %d, expected %d; live objects %d; faults %d)", got, s.expected,
                       live_count, faults);
  std::printf("\n");
  return ok ? 0 : 1;
}

}  // namespace

// Each shape runs in a child process of its own, so that one that crashes (a frame read
// where it was never written) is reported as such and the others still run.
int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int wrong = 0;
  for (const auto& s : shapes) {
    const pid_t child = fork();
    if (child == 0) _exit(run_one(s) == 0 ? 0 : 3);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    ++wrong;
    if (WIFSIGNALED(status)) {
      std::printf("%-50s WRONG (crashed: signal %d, %s)\n", s.name, WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
    } else if (WEXITSTATUS(status) != 3) {
      std::printf("%-50s WRONG (exit status %d: a sanitizer report above)\n", s.name,
                  WEXITSTATUS(status));
    }
  }
  if (wrong == 0) std::printf("all shapes ok\n");
  else std::printf("%d shape(s) wrong\n", wrong);
  return wrong == 0 ? 0 : 1;
}
