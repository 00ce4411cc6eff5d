#pragma once

// The JVM layer and the class bindings sit below the configuration and never
// include it: where they need a setting, a folder or a Java helper of this
// layer, they declare a small hook, and start-up installs this layer's
// answers here (AgentApp's constructor, before any JVM work). The loggers'
// answers are installed earlier, by the load entry point
// (AgentConfigurations::installLogging).

struct LayerServices {
  // Installs the configuration builder into Zor::Configuration, and the
  // agent log folder, the throwable stack trace and the capture engine's
  // switches into the bindings (the verbose-diagnostics setting is the
  // application's, which installs it with its settings). Safe to call more
  // than once.
  static void install();
};
