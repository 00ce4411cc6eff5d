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
  };
  for (const auto& [items, shown] : cases)
    EXPECT_EQ(JVMPropertyCensor::displayOptionList(items), shown) << items;
}

TEST(JVMPropertyCensorTest, CommandLinesShowSecretSystemPropertiesRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"java -Ddb.password=s3cret -Dapp.name=shop Main",
       "java -Ddb.password=[REDACTED] -Dapp.name=shop Main"},
      {"java -DapiKey=a=b -Dtoken -cp x.jar", "java -DapiKey=[REDACTED] -Dtoken -cp x.jar"},
      // Only system properties are judged, by their names.
      {"java -Xmx1g --password=x Main -Dx=user", "java -Xmx1g --password=x Main -Dx=user"},
  };
  for (const auto& [line, shown] : cases)
    EXPECT_EQ(JVMPropertyCensor::displayCommandLine(line), shown) << line;
}
