/*
 * Drives the state handles through registration, sets, removals, bindings and transformations, and
 * compares the calls that observers receive with an exact expected list, so a missing, extra or
 * misplaced call fails. Registration itself calls the observer, so many tests empty the journal or
 * reset a counter before the step they measure. Refusals return nothing to the caller; they are
 * seen through captured log lines and through the calls that stay away. Some lifetime tests touch
 * freed memory if the rule they guard breaks, so they show their full worth under ASan. The
 * closing part looks at BaseState's static members, which the state operations must leave alone.
 */
#include "kevda/framework/mvvm/state.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace state_test {
namespace {

// Must stay equal to the text that LogObserveWhileDispatching writes; the tests count log lines by
// it.
constexpr char kRefusedLine[] =
    "cannot observe state value while dispatching value";

// A record as generated code makes them: comparable, yet every set counts.
struct Record : TypedDataStruct {
  // The equality operator below is there to show that it is not consulted: kSkipsEqualValues is
  // false for a class type other than std::string, so two records with n = 3 are still two
  // dispatches.
  int n = 0;
  bool operator==(const Record& other) const { return n == other.n; }
};

// kWide has no bit set in its low 32 bits. If a comparison cut the value to 32 bits, kWide would
// equal kOff and the first set would be taken for no change.
enum class Mode : int64_t { kOff = 0, kWide = int64_t{1} << 40 };

// Every call an observer got, as "<name>:<value>".
class Journal {
 public:
  // The returned function keeps a pointer to this journal, so the journal must be alive whenever
  // the state calls its observers. The name is copied.
  std::function<void(const std::string&)> Observer(const std::string& name) {
    return [this, name](const std::string& value) {
      entries.push_back(name + ":" + value);
    };
  }
  // Returns what was recorded and leaves the journal empty, so each check covers just the calls
  // since the previous one.
  std::vector<std::string> Take() { return std::exchange(entries, {}); }
  std::vector<std::string> entries;
};

using Lines = std::vector<std::string>;

// Counts dispatches for two sets of one value. For bool, false to true calls the observer and true
// to true does not: with the registration call that makes 2, and 2 - 1 = 1.
template <typename T>
int CallsAfterSettingTwice(T initial, T value) {
  auto state = MutableState<T>::Create(initial);
  int calls = 0;
  state.Observe(1, [&](const T&) { ++calls; });
  state.SetValue(value);
  state.SetValue(value);
  return calls - 1;  // without the registration call
}

TEST(ObservableStateTest, ObserveCallsOnceWithTheCurrentValueBeforeReturning) {
  auto state = MutableState<std::string>::Create("initial");
  Journal journal;
  state.Observe(1, journal.Observer("a"));
  EXPECT_EQ(journal.Take(), Lines{"a:initial"});
  state.Set("next");
  EXPECT_EQ(journal.Take(), Lines{"a:next"});
  EXPECT_EQ(state.GetValue(), "next");
}

TEST(ObservableStateTest, EqualValuesOfComparableKindsAreNotDispatched) {
  // Setting the same new value twice: comparable kinds dispatch once, records
  // and NaN every time.
  EXPECT_EQ(CallsAfterSettingTwice<bool>(false, true), 1);
  EXPECT_EQ(CallsAfterSettingTwice<int32_t>(0, 5), 1);
  EXPECT_EQ(CallsAfterSettingTwice<double>(0.0, 2.5), 1);
  EXPECT_EQ(CallsAfterSettingTwice<std::string>("", "x"), 1);
  EXPECT_EQ(CallsAfterSettingTwice<Mode>(Mode::kOff, Mode::kWide), 1);
  // NaN differs from itself, so the equality test in SetValue never holds and both sets are
  // dispatched.
  EXPECT_EQ(CallsAfterSettingTwice<double>(0.0, std::nan("")), 2);
  Record record;
  record.n = 3;
  EXPECT_EQ(CallsAfterSettingTwice<Record>(Record(), record), 2);
}

TEST(ObservableStateTest, SnapshotsHandedOutStayUnchanged) {
  auto state = MutableState<std::string>::Create("old");
  std::shared_ptr<void> before = state.GetSharedValue();
  std::shared_ptr<void> seen;
  // Goes through the BaseState interface, whose observers get the shared pointer itself and not a
  // reference to the value. That lets the test compare identity.
  static_cast<BaseState&>(state).ObserveSharedValue(
      1, [&](const std::shared_ptr<void>& value) { seen = value; });
  // Compares addresses: registration hands out the very object that GetSharedValue returned, not a
  // copy of it.
  EXPECT_EQ(seen, before);
  state.Set("new");
  // A set allocates a new object and never writes into the old one, so a holder of the earlier
  // snapshot still reads "old".
  EXPECT_EQ(*static_cast<std::string*>(before.get()), "old");
  EXPECT_EQ(*static_cast<std::string*>(seen.get()), "new");
  EXPECT_EQ(seen, state.GetSharedValue());
}

// Traced for two sets: "a" sees A and stores B, then C; each set only marks that another pass is
// due. "b" and "c" still get A from the snapshot of the running pass, and the next pass reads the
// stored value, C. Nobody sees B. Setting A again equals the stored value, so SetValue returns
// before it marks a further pass.
TEST(ObservableStateTest, ASetDuringAPassGivesOneMorePassWithTheNewestValue) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;  // what observer "a" sets on seeing "A"
    Lines expected;
  } cases[] = {
      {"one set", {"B"}, {"a:A", "b:A", "c:A", "a:B", "b:B", "c:B"}},
      {"two sets", {"B", "C"}, {"a:A", "b:A", "c:A", "a:C", "b:C", "c:C"}},
      {"set back to the pass value", {"A"}, {"a:A", "b:A", "c:A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = MutableState<std::string>::Create("-");
    Journal journal;
    state.Observe(1, [&](const std::string& value) {
      journal.entries.push_back("a:" + value);
      if (value == "A") {
        for (const std::string& next : c.sets)
          state.Set(next);
      }
    });
    state.Observe(2, journal.Observer("b"));
    state.Observe(3, journal.Observer("c"));
    // Drops the three registration calls with "-".
    journal.Take();
    state.Set("A");
    EXPECT_EQ(journal.Take(), c.expected);
  }
}

// On x, observer 1 marks 2 and itself inactive and sets y. The entries stay in the list until the
// dispatch ends, so the walk goes on to "c", and the further pass for y finds only "c" active.
TEST(ObservableStateTest,
     RemovalsDuringADispatchTakeEffectAtOnceAndLeaveAfterIt) {
  auto state = MutableState<std::string>::Create("-");
  Journal journal;
  state.Observe(1, [&](const std::string& value) {
    journal.entries.push_back("a:" + value);
    if (value == "x") {
      state.RemoveObserver(2);
      // The entry is inactive by now, so this call returns before it would queue the key a second
      // time.
      state.RemoveObserver(2);  // queued once only
      state.RemoveObserver(1);  // itself: finishes this call
      state.Set("y");
    }
  });
  state.Observe(2, journal.Observer("b"));
  state.Observe(3, journal.Observer("c"));
  journal.Take();

  state.Set("x");
  EXPECT_EQ(journal.Take(), (Lines{"a:x", "c:x", "c:y"}));

  // The removed keys are free again once the dispatch ended.
  state.Observe(2, journal.Observer("b2"));
  // The new observer starts with y, the value left by the nested set.
  EXPECT_EQ(journal.Take(), Lines{"b2:y"});
  state.Set("z");
  // "b2" comes after "c" because a registration goes to the end of the list; a reused key does not
  // get its old place back.
  EXPECT_EQ(journal.Take(), (Lines{"c:z", "b2:z"}));
  state.RemoveObserver(99);  // unknown key: nothing
}

// The refused observer gets not even its registration call. "b:x" after the attempt shows that the
// running pass was not cut short, and the set of y that the state can dispatch again.
TEST(ObservableStateTest,
     RegistrationDuringADispatchIsRefusedAndTheDispatchGoesOn) {
  test::LogCaptureForTest log;
  auto state = MutableState<std::string>::Create("-");
  Journal journal;
  state.Observe(1, [&](const std::string& value) {
    journal.entries.push_back("a:" + value);
    if (value == "x")
      state.Observe(7, journal.Observer("late"));
  });
  state.Observe(2, journal.Observer("b"));
  journal.Take();
  state.Set("x");
  state.Set("y");
  EXPECT_EQ(journal.Take(), (Lines{"a:x", "b:x", "a:y", "b:y"}));
  // The attempt is made for x only, so one line is expected although there were two dispatches.
  EXPECT_EQ(log.Count(kRefusedLine), 1u);
}

// Both observers get their registration call, since the first is replaced only when the second
// arrives. The second RemoveObserver finds no entry for the key and does nothing.
TEST(ObservableStateTest, AKeyNamesOneObserverTheNewestRegistrationWins) {
  auto state = MutableState<std::string>::Create("v0");
  Journal journal;
  state.Observe(1, journal.Observer("old"));
  state.Observe(1, journal.Observer("new"));
  EXPECT_EQ(journal.Take(), (Lines{"old:v0", "new:v0"}));
  state.Set("v1");
  EXPECT_EQ(journal.Take(), Lines{"new:v1"});
  state.RemoveObserver(1);
  state.RemoveObserver(1);
  state.Set("v2");
  EXPECT_TRUE(journal.Take().empty());
}

TEST(ObservableStateTest, AReplacedObserverWhoseOwnerIsGoneIsNeverCalled) {
  // A page context that observed a state and was released before observing
  // again under the same key.
  auto state = MutableState<int32_t>::Create(0);
  auto context = std::make_unique<std::vector<int32_t>>();
  state.Observe(
      5, [seen = context.get()](const int32_t& v) { seen->push_back(v); });
  // The state still holds the callback with its raw pointer. It must not run again, which holds
  // here because the next registration under key 5 erases it before anything is set.
  context.reset();
  std::vector<int32_t> fresh;
  state.Observe(5, [&](const int32_t& v) { fresh.push_back(v); });
  state.Set(1);  // ASan reports a call into the released context
  EXPECT_EQ(fresh, (std::vector<int32_t>{0, 1}));
}

// Observer 1 removes itself during its registration call. No dispatch is running then, so its
// entry is erased at once, and only the extra shared pointer held by AddObserver keeps the
// function alive until it returns. Observer 2 later destroys the last handle in mid-dispatch,
// where DispatchValue's own reference keeps the state alive for observer 3.
TEST(ObservableStateTest,
     ObserversMayDropTheStateOrThemselvesFromTheirFirstCall) {
  auto state = std::make_optional(MutableState<std::string>::Create("v"));
  int calls = 0;
  state->Observe(1, [&](const std::string&) {
    ++calls;
    state->RemoveObserver(1);
  });
  state->Observe(2, [&](const std::string& value) {
    ++calls;
    if (value == "drop")
      state.reset();  // the last handle goes while the state dispatches
  });
  state->Observe(3, [&](const std::string&) { ++calls; });
  calls = 0;
  state->Set("drop");
  EXPECT_FALSE(state.has_value());
  // Observers 2 and 3; the first had already left during its registration.
  EXPECT_EQ(calls, 2);
}

TEST(ObservableStateTest, ABoundStateFollowsItsSourceUntilItIsSetDirectly) {
  auto source = MutableState<std::string>::Create("s0");
  auto bound = MutableState<std::string>::Create("b0");
  Journal journal;
  bound.Observe(1, journal.Observer("bound"));
  // Binding registers with the source, and that registration call copies "s0" into the bound state
  // at once, which is where "bound:s0" comes from.
  bound.SetFrom(source);
  EXPECT_EQ(bound.GetValue(), "s0");
  source.Set("s1");
  EXPECT_EQ(journal.Take(), (Lines{"bound:b0", "bound:s0", "bound:s1"}));

  // A direct set detaches from the source first, so "s2" below no longer reaches this state.
  bound.Set("own");
  source.Set("s2");
  EXPECT_EQ(bound.GetValue(), "own");
  EXPECT_EQ(journal.Take(), Lines{"bound:own"});

  // Binding again follows the present value of the source.
  bound.SetFrom(source);
  EXPECT_EQ(journal.Take(), Lines{"bound:s2"});
}

// Bound and derived states register with the source under a key made from their own address, and
// their destructors remove that key. The observer under key 1 must therefore survive the end of
// the inner scope.
TEST(ObservableStateTest,
     DestroyingABoundOrDerivedStateRemovesOnlyItsOwnObserver) {
  auto source = MutableState<std::string>::Create("a");
  Journal journal;
  source.Observe(1, journal.Observer("own"));
  {
    auto bound = MutableState<std::string>::Create("");
    bound.SetFrom(source);
    State<size_t> length = MakeTransformedState(
        source, [](const std::string& s) { return s.size(); });
    EXPECT_EQ(length.GetValue(), 1u);
  }
  journal.Take();
  source.Set("bb");  // ASan reports a call into a destroyed state
  EXPECT_EQ(journal.Take(), Lines{"own:bb"});
}

// The source dispatches all three texts, as each differs from the one before. The results are ABC,
// ABC and ABD, and the inner output state drops the first two as equal to the ABC it holds.
TEST(ObservableStateTest, ATransformedStateDispatchesOnlyWhenItsResultChanges) {
  auto text = MutableState<std::string>::Create("abc");
  State<std::string> upper =
      MakeTransformedState(text, [](const std::string& s) {
        std::string out = s;
        // toupper is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        for (char& ch : out)
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return out;
      });
  EXPECT_EQ(upper.GetValue(), "ABC");
  Journal journal;
  upper.Observe(1, journal.Observer("upper"));
  text.Set("ABC");
  text.Set("abC");
  text.Set("abd");
  EXPECT_EQ(journal.Take(), (Lines{"upper:ABC", "upper:ABD"}));
}

// The registration call brings 1, so the derived state is made only in the dispatch of 2. Its own
// registration is refused and logged, and the constructor computes 2 * 2 = 4 directly from the
// source instead.
TEST(ObservableStateTest,
     ATransformedStateMadeDuringItsSourcesDispatchHoldsItsValue) {
  test::LogCaptureForTest log;
  auto source = MutableState<int32_t>::Create(1);
  std::optional<State<int32_t>> doubled;
  source.Observe(1, [&](const int32_t& v) {
    if (v == 2)
      doubled.emplace(
          MakeTransformedState(source, [](const int32_t& x) { return 2 * x; }));
  });
  source.Set(2);
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(doubled->GetValue(), 4);
  EXPECT_EQ(log.Count(kRefusedLine), 1u);
}

TEST(ObservableStateTest, CollectSourcesListsTheUpstreamChainNearestFirst) {
  auto third = MutableState<std::string>::Create("x");
  State<std::string> derived =
      MakeTransformedState(third, [](const std::string& s) { return s + "!"; });
  auto bound = MutableState<std::string>::Create("");
  bound.SetFrom(derived);
  EXPECT_EQ(bound.GetValue(), "x!");

  std::vector<std::shared_ptr<void>> chain;
  bound.impl()->CollectSources(chain);
  ASSERT_EQ(chain.size(), 2u);
  // Identity is compared through void pointers, so both sides have to start from the same
  // StateImpl pointer type; impl() gives that.
  EXPECT_EQ(chain[0].get(), static_cast<void*>(derived.impl().get()));
  EXPECT_EQ(chain[1].get(), static_cast<void*>(third.impl().get()));
}

// Record is used because equal records are dispatched too, so a cycle would not die out by
// reaching an equal value. The first refusal comes from finding a in b's source chain, the second
// from the source being the state itself.
TEST(ObservableStateTest, BindingThatWouldFollowItselfIsRefused) {
  test::LogCaptureForTest log;
  auto a = MutableState<Record>::Create(Record());
  auto b = MutableState<Record>::Create(Record());
  b.SetFrom(a);
  a.SetFrom(b);  // a -> b -> a would dispatch forever
  a.SetFrom(a);
  Record record;
  record.n = 9;
  a.Set(record);
  EXPECT_EQ(b.GetValue().n, 9);
  std::vector<std::shared_ptr<void>> chain;
  a.impl()->CollectSources(chain);
  // A refused binding is not stored, so a has no source, while b still follows a and receives the
  // 9.
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(log.Count("cannot bind state to a source that follows it"), 2u);
}

// The class-wide cycle-detection members are a derived state's only: out of
// reach from outside, shared by every state, and untouched from load on.
template <typename T>
concept SeesCycleMembers = requires {
  T::detecting_circular_reference;
  T::circular_detection_references;
};
// A name that cannot be accessed makes the requires-expression false instead of failing the build.
static_assert(!SeesCycleMembers<BaseState>);

// Makes the two inherited members public for the checks below. It is never instantiated here; only
// its static members are used.
class CycleMembersPeek : public BaseState {
 public:
  using BaseState::circular_detection_references;
  using BaseState::detecting_circular_reference;
  std::shared_ptr<void> GetSharedValue() const override { return nullptr; }
  void ObserveSharedValue(uint64_t, SharedObserver) override {}
};
static_assert(SeesCycleMembers<CycleMembersPeek>);
// The address of a static member is a plain pointer; for a per-object member the type would be a
// pointer to member and this would fail.
static_assert(
    std::is_same_v<decltype(&CycleMembersPeek::detecting_circular_reference),
                   bool*>);
static_assert(
    std::is_same_v<decltype(&CycleMembersPeek::circular_detection_references),
                   std::vector<std::shared_ptr<void>>*>);

TEST(ObservableStateTest, CycleDetectionMembersStayAtTheirLoadValues) {
  EXPECT_FALSE(CycleMembersPeek::detecting_circular_reference);
  EXPECT_TRUE(CycleMembersPeek::circular_detection_references.empty());
  {
    // Binding, chaining and setting states leave them as they were.
    MutableState<int> source(1);
    MutableState<int> bound(0);
    bound.SetFrom(source);
    // The temporary State shares the source's state object, and the derived state keeps that
    // object and not the handle, so the temporary may go at the end of the statement.
    State<int> doubled =
        MakeTransformedState(State<int>(source), [](int v) { return v * 2; });
    source.Set(5);
    EXPECT_EQ(doubled.value(), 10);
    bound.Set(7);
    EXPECT_EQ(bound.value(), 7);
  }
  EXPECT_FALSE(CycleMembersPeek::detecting_circular_reference);
  EXPECT_TRUE(CycleMembersPeek::circular_detection_references.empty());
}

}  // namespace
}  // namespace state_test
}  // namespace kevda
