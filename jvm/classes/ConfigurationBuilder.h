#pragma once

// The Java side's view of the layer's configuration: one object of
// com/dunmere/lorvik/agent/a/zor/TC$B, a builder with one setter per value,
// filled from Zor::Configuration and handed to the capture engine's Java
// transformer.

#include "jvm/Binding.h"
#include "jvm/Handles.h"

namespace Zor {
namespace Classes {

// Position 0 is the constructor; positions 1 to 62 are the setters, in the
// order of the Java class's declaration (not the order of the calls).
struct __ConfigurationBuilder : ClassBinding<__ConfigurationBuilder>, ::Zor::Object {
  using ClassBinding<__ConfigurationBuilder>::type;
  static constexpr const char* className = "com/dunmere/lorvik/agent/a/zor/TC$B";
  static const std::vector<Member>& members();

  // A new, empty builder owned by this handle; the binding must be made.
  explicit __ConfigurationBuilder(Context* ctx);
};

// Hands this builder to Zor::Configuration, which the JVM layer's second
// stage binds and the transformer's configuration calls fill. Run once at
// start-up, before the layer's second stage.
void installConfigurationBuilder();

}  // namespace Classes
}  // namespace Zor
