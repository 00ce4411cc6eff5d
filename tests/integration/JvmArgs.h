#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ostrel_test {

// The command line (after "java") of a JVM that a test starts, in the order
// the suites use: the options the agent requires (class data sharing and
// type speculation off: it refuses to start without them), the JVM options
// in the order they were added, then "-cp <classpath>" (the Java fixtures
// unless set), the main class and its arguments.
//
//   runJava(JvmArgs("fixtures.WaitingApp").agent(install.loader(), options).checkJni().arg("0"),
//           install.environment());
class JvmArgs {
 public:
  // Without a main class, build() gives the JVM options alone.
  explicit JvmArgs(std::string mainClass = std::string());

  // For runs that test a JVM without the required options, or that pass
  // them another way (an argument file, JDK_JAVA_OPTIONS).
  JvmArgs& withoutRequiredOptions();
  JvmArgs& option(const std::string& option);
  JvmArgs& options(const std::vector<std::string>& options);
  // "-agentpath:<library>[=<options>]".
  JvmArgs& agent(const std::string& library, const std::optional<std::string>& options = std::nullopt);
  // "-Xcheck:jni": the JVM checks every JNI call the agent makes.
  JvmArgs& checkJni();
  // "-Xverify:all": every class the agent rewrites is verified, the JDK's too.
  JvmArgs& verifyAll();
  JvmArgs& classpath(const std::string& classpath);
  JvmArgs& arg(const std::string& arg);
  JvmArgs& args(const std::vector<std::string>& args);

  // The required options (unless left out) and the JVM options.
  std::vector<std::string> jvmOptions() const;
  std::vector<std::string> build() const;
  operator std::vector<std::string>() const { return build(); }

 private:
  bool required_ = true;
  std::vector<std::string> options_;
  std::optional<std::string> classpath_;
  std::string mainClass_;
  std::vector<std::string> args_;
};

}  // namespace ostrel_test
