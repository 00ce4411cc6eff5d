// Bundles and the instrumenter framework's bookkeeping without a JVM: when a
// bundle is ready per loader index in both loader modes, its instrumented
// mark, copies, and the instrumenter's target names and list filters. What
// needs live classes (validation, prepared classes) runs in a JVM
// (BundlesLive).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "instrumentation/BasicInstrumenter.h"
#include "instrumentation/BundleValidator.h"

namespace bundles_test {

// Switches loader-limited mode for one test.
class LoaderModeScope {
 public:
  explicit LoaderModeScope(bool limited) : limited_(limited) {
    BundleValidator::setLoaderLimitedForTests(&limited_);
  }
  ~LoaderModeScope() { BundleValidator::setLoaderLimitedForTests(nullptr); }

 private:
  bool limited_;
};

// A feature with two bundles, as a feature's constructor builds them.
class TwoBundleInstrumenter : public BasicInstrumenter {
 public:
  TwoBundleInstrumenter() : BasicInstrumenter("T_", 77, false, ClassStates::Diri) {
    addBundle("lib/Main").addClass("lib/Main");
    addBundle("lib/Main").addClass("lib/Helper").addMethod("help", "()V", ElementValidator::MustBePublic);
    addBundle("other/Entry", "provider").addNonBlockingClass("other/Optional");
    finalize();
  }
  // addBundle answers the bundle already in the map.
  void mark(const std::string& key, int loaderIndex) { markInstrumented(addBundle(key), loaderIndex); }
};

TEST(BundleReadiness, ANonBlockingClassNeverHoldsABundleBack) {
  for (bool limited : {false, true}) {
    LoaderModeScope mode(limited);
    BundleValidator bundle;
    bundle.addNonBlockingClass("p/Optional");
    EXPECT_TRUE(bundle.ready(3)) << limited;
    EXPECT_TRUE(bundle.ready(-2)) << limited;
    BundleValidator empty;
    EXPECT_TRUE(empty.ready(3)) << "no blocking class at all";
  }
}

TEST(BundleReadiness, BlockingClassesCountPerLoaderOnlyInLoaderLimitedMode) {
  struct Row {
    bool limited;
    bool readyInOtherLoader;
  };
  for (const Row& row : {Row{false, true}, Row{true, false}}) {
    SCOPED_TRACE(row.limited);
    LoaderModeScope mode(row.limited);
    BundleValidator bundle;
    bundle.addClass("p/Main");
    bundle.addClass("p/Part");
    bundle.addNonBlockingClass("p/Optional");
    bundle.find("p/Main")->loaded(true, 3);
    EXPECT_FALSE(bundle.ready(3)) << "one blocking class still missing";
    bundle.find("p/Part")->loaded(true, 3);
    EXPECT_TRUE(bundle.ready(3));
    EXPECT_EQ(bundle.ready(5), row.readyInOtherLoader);
    // Marking a class unloaded takes it back.
    bundle.find("p/Part")->loaded(false, 3);
    EXPECT_FALSE(bundle.ready(3));
  }
}

TEST(BundleReadiness, TheInstrumentedMarkAndItsAnyLoaderQuestion) {
  {
    LoaderModeScope mode(true);
    BundleValidator bundle;
    EXPECT_FALSE(bundle.instrumented(BundleValidator::ANY_LOADER));
    bundle.instrumented(true, 3);
    EXPECT_TRUE(bundle.instrumented(3));
    EXPECT_FALSE(bundle.instrumented(4));
    EXPECT_TRUE(bundle.instrumented(BundleValidator::ANY_LOADER));
    // The single flag holds the value of the last call.
    bundle.instrumented(false, 4);
    EXPECT_TRUE(bundle.instrumented(3));
    EXPECT_FALSE(bundle.instrumented(BundleValidator::ANY_LOADER));
  }
  LoaderModeScope mode(false);
  BundleValidator bundle;
  bundle.instrumented(true, 3);
  EXPECT_TRUE(bundle.instrumented(4)) << "one flag for every loader";
}

TEST(BundleReadiness, AddingAClassTwiceExtendsTheFirstAndACopyIsDeep) {
  LoaderModeScope mode(true);
  BundleValidator bundle("provider");
  bundle.addNonBlockingClass("p/A").addField("f", "I", ElementValidator::Static);
  ClassValidator& again = bundle.addClass("p/A").addMethod("m", "()V", ElementValidator::MustBePublic);
  EXPECT_EQ(&again, bundle.find("p/A"));
  EXPECT_FALSE(again.blocking()) << "the first registration's blocking flag stays";
  EXPECT_EQ(again.fields().size(), 1u);
  EXPECT_EQ(again.methods().size(), 1u);
  EXPECT_TRUE(again.fields()[0].isStatic());
  EXPECT_FALSE(again.fields()[0].isPublic());
  EXPECT_TRUE(again.methods()[0].isPublic());

  BundleValidator copy(bundle);
  copy.find("p/A")->loaded(true, 1);
  copy.find("p/A")->addField("g", "J", 0);
  copy.instrumented(true, 1);
  copy.enableInstrumentation(false);
  EXPECT_EQ(copy.name(), "provider");
  EXPECT_FALSE(bundle.find("p/A")->loaded(1));
  EXPECT_EQ(bundle.find("p/A")->fields().size(), 1u);
  EXPECT_FALSE(bundle.instrumented(1));
  EXPECT_TRUE(bundle.enableInstrumentation());
}

TEST(BasicInstrumenterBookkeeping, TargetsListsAndInstrumentedNames) {
  LoaderModeScope mode(true);
  TwoBundleInstrumenter instrumenter;
  EXPECT_EQ(instrumenter.targetClassNames(),
            (std::set<std::string>{"lib/Helper", "lib/Main", "other/Entry", "other/Optional"}));
  EXPECT_TRUE(instrumenter.shouldInstrument("lib/Main"));
  EXPECT_FALSE(instrumenter.shouldInstrument("lib/Helper")) << "a class of a bundle, not a bundle key";

  std::set<std::string> names;
  instrumenter.fillInstrumentedClassNames(names);
  EXPECT_TRUE(names.empty());
  instrumenter.mark("other/Entry", 9);
  instrumenter.fillInstrumentedClassNames(names);
  EXPECT_EQ(names, std::set<std::string>{"other/Entry"}) << "instrumented in some loader";

  instrumenter.instrumentClassesFromListOnly({"other/Entry"});
  EXPECT_FALSE(instrumenter.shouldInstrument("lib/Main"));
  EXPECT_TRUE(instrumenter.shouldInstrument("other/Entry"));
  instrumenter.instrumentClassesFromListOnly({});
  EXPECT_FALSE(instrumenter.shouldInstrument("other/Entry")) << "an empty list disables every bundle";
}

}  // namespace bundles_test
