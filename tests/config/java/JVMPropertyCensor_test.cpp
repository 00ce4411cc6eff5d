#include "config/java/JVMPropertyCensor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(JVMPropertyCensorTest, NamesHoldingASecretWord) {
  const std::vector<std::string> hidden = {"javax.net.ssl.keyStorePassword",
                                           "USERNAME",
                                           "db.Password",
                                           "api_key",
                                           "user.home",
                                           "my.PWD",
                                           "aws.credentials",
                                           "kavrin.quenta.token",
                                           "Token",
                                           "keystone",
                                           "passphrase"};
  for (const std::string& name : hidden) {
    EXPECT_TRUE(JVMPropertyCensor::shouldCensorJVMProperty(name)) << name;
    EXPECT_EQ(JVMPropertyCensor::displayValue(name, "v"), "[REDACTED]") << name;
  }
  const std::vector<std::string> shown = {
      "java.home", "", "kavrin.quenta.collector.url", "file.encoding", "k.e.y", "p_w_d", "tok"};
  for (const std::string& name : shown) {
    EXPECT_FALSE(JVMPropertyCensor::shouldCensorJVMProperty(name)) << name;
    EXPECT_EQ(JVMPropertyCensor::displayValue(name, "v"), "v") << name;
  }
}

TEST(JVMPropertyCensorTest, OptionListsShowOnlyTheirHarmlessValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"kavrin.quenta.token=abc", "kavrin.quenta.token=[REDACTED]"},
      {" a=1 , db.password = x=y ,flag,,api_key", " a=1 , db.password =[REDACTED],flag,,api_key"},
      {"url=https://h/?token=t", "url=https://h/?token=t"},  // only keys are judged
      {"=token,pass=", "=token,pass=[REDACTED]"},
      // A password inside a URL, whatever the key.
      {"collector.url=https://agent:s3cret@c.example:8443/in,env.id=e",
       "collector.url=https://agent:[REDACTED]@c.example:8443/in,env.id=e"},
  };
  for (const auto& [items, shown] : cases)
    EXPECT_EQ(JVMPropertyCensor::displayOptionList(items), shown) << items;
}

TEST(JVMPropertyCensorTest, ArgumentsShowTheirSecretsRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-Ddb.password=s3cret", "-Ddb.password=[REDACTED]"},
      {"-DapiKey=a=b", "-DapiKey=[REDACTED]"},
      {"-Dtoken", "-Dtoken"},  // no value to hide
      {"-Dapp.name=shop", "-Dapp.name=shop"},
      // The agent's own option string: its token, and any password or key.
      {"-agentpath:/opt/v/libQuenta.so=collector.url=http://c:1,token=T0k3n,env.id=e",
       "-agentpath:/opt/v/libQuenta.so=collector.url=http://c:1,token=[REDACTED],env.id=e"},
      {"-agentpath:/opt/v/libQuenta.so", "-agentpath:/opt/v/libQuenta.so"},
      {"-agentlib:jdwp=transport=dt_socket,server=y", "-agentlib:jdwp=transport=dt_socket,server=y"},
      {"-agentlib:other=keystore.pass=p", "-agentlib:other=keystore.pass=[REDACTED]"},
      // A program's own long options are judged by their names too.
      {"--db-password=hunter2", "--db-password=[REDACTED]"},
      {"--API_KEY=k", "--API_KEY=[REDACTED]"},
      {"--port=8080", "--port=8080"},
      {"--password", "--password"},
      {"-password=x", "-password=x"},
      // Passwords inside URLs, in any argument.
      {"-Djdbc.url=jdbc:postgresql://app:pw%40x@db:5432/shop",
       "-Djdbc.url=jdbc:postgresql://app:[REDACTED]@db:5432/shop"},
      {"https://user@host/path", "https://user@host/path"},  // no password
      {"https://host/a:b@c", "https://host/a:b@c"},          // "@" past the host
      {"postgres://u:p@ss@h/db", "postgres://u:[REDACTED]@h/db"},
      {"x=http://a:1@h,http://b:2@k", "x=http://a:[REDACTED]@h,http://b:[REDACTED]@k"},
      {"://:@", "://:[REDACTED]@"},
      {"", ""},
  };
  for (const auto& [argument, shown] : cases)
    EXPECT_EQ(JVMPropertyCensor::displayArgument(argument), shown) << argument;
}

TEST(JVMPropertyCensorTest, CommandLinesShowEveryArgumentRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"java -Ddb.password=s3cret -Dapp.name=shop Main",
       "java -Ddb.password=[REDACTED] -Dapp.name=shop Main"},
      {"java -DapiKey=a=b -Dtoken -cp x.jar", "java -DapiKey=[REDACTED] -Dtoken -cp x.jar"},
      {"java -agentpath:/a/libQuenta.so=token=t,env.id=e -Xmx1g Main --password=x -Dx=user",
       "java -agentpath:/a/libQuenta.so=token=[REDACTED],env.id=e -Xmx1g Main --password=[REDACTED] "
       "-Dx=user"},
      {"java  Main", "java  Main"},  // blanks kept as they are
  };
  for (const auto& [line, shown] : cases)
    EXPECT_EQ(JVMPropertyCensor::displayCommandLine(line), shown) << line;
}

TEST(JVMPropertyCensorTest, ValuesAreShownByTheirNameAndContent) {
  struct Case {
    const char* name;
    const char* value;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"db.password", "x", "[REDACTED]"},
      {"java.home", "/usr/lib/jvm", "/usr/lib/jvm"},
      // Variables and properties that hold command lines or option lists.
      {"JAVA_TOOL_OPTIONS", "-Dapi.token=t -agentpath:/a/libQuenta.so=token=t",
       "-Dapi.token=[REDACTED] -agentpath:/a/libQuenta.so=token=[REDACTED]"},
      {"sun.java.command", "shop.Main --db-password=x --port=1",
       "shop.Main --db-password=[REDACTED] --port=1"},
      {"VO_ARGS", "token=t,env.id=e", "token=[REDACTED],env.id=e"},
      {"kavrin.quenta.args", "token=t,env.id=e", "token=[REDACTED],env.id=e"},
      {"DATABASE_URL", "mysql://app:pw@db/shop", "mysql://app:[REDACTED]@db/shop"},
  };
  for (const Case& c : cases) EXPECT_EQ(JVMPropertyCensor::displayValue(c.name, c.value), c.shown) << c.name;
}

// What each display hides is also handed over as text, the same texts the
// display replaces: a hit must not carry them either.
TEST(JVMPropertyCensorTest, TheHiddenTextsAreThoseTheDisplayReplaces) {
  using Texts = std::vector<std::string>;
  const std::vector<std::pair<std::string, Texts>> arguments = {
      {"-Ddb.password=s3cret", {"s3cret"}},
      {"-DapiKey=a=b", {"a=b"}},
      {"-Ddb.password=", {""}},
      {"-Dtoken", {}},
      {"-Dapp.name=shop", {}},
      {"--db-password=hunter2 x", {"hunter2 x"}},  // one argument, blanks and all
      {"--port=8080", {}},
      {"-agentpath:/opt/v/libQuenta.so=collector.url=http://u:pw@c:1,token=T0k3n,keystore.pass=p",
       {"pw", "T0k3n", "p"}},
      {"-agentlib:jdwp=transport=dt_socket,server=y", {}},
      {"postgres://u:p@ss@h/db", {"p@ss"}},
      {"x=http://a:1@h,http://b:2@k", {"1", "2"}},
      // A percent-encoded password also as the program decodes it.
      {"-Djdbc.url=jdbc:postgresql://app:pw%40x%2Fy@db:5432/shop", {"pw%40x%2Fy", "pw@x/y"}},
      {"https://u:bad%zz@h/", {"bad%zz"}},
      {"https://user@host/path", {}},
  };
  for (const auto& [argument, expected] : arguments) {
    Texts hidden;
    JVMPropertyCensor::hiddenInArgument(argument, hidden);
    EXPECT_EQ(hidden, expected) << argument;
  }

  struct Case {
    const char* name;
    const char* value;
    Texts hidden;
  };
  const std::vector<Case> values = {
      {"db.password", "x y", {"x y"}},
      {"java.home", "/usr/lib/jvm", {}},
      {"JAVA_TOOL_OPTIONS", "-Dapi.token=t1 -agentpath:/a/libQuenta.so=token=t2", {"t1", "t2"}},
      {"sun.java.command", "shop.Main --db-password=x --port=1", {"x"}},
      {"VO_ARGS", "token=t,env.id=e,url=https://a:b@c", {"t", "b"}},
      {"DATABASE_URL", "mysql://app:pw@db/shop", {"pw"}},
  };
  for (const Case& c : values) {
    Texts hidden;
    JVMPropertyCensor::hiddenInValue(c.name, c.value, hidden);
    EXPECT_EQ(hidden, c.hidden) << c.name;
  }
  // Appended to what the list held.
  Texts held = {"before"};
  JVMPropertyCensor::hiddenInArgument("-Dpwd=after", held);
  EXPECT_EQ(held, (Texts{"before", "after"}));
}
