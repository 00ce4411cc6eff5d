#include "config/java/JVMPropertyCensor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(JVMPropertyCensorTest, NamesHoldingASecretWordAreShownHidden) {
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
                                           "passphrase",
                                           "svc.secret",
                                           "clientSECRETS",
                                           "token.limit"};
  for (const std::string& name : hidden) {
    EXPECT_TRUE(JVMPropertyCensor::shouldCensorJVMProperty(name)) << name;
    EXPECT_EQ(JVMPropertyCensor::displayValue(name, "v"), "[REDACTED]") << name;
  }
  const std::vector<std::string> shown = {
      "java.home", "", "kavrin.quenta.collector.url", "file.encoding", "k.e.y", "p_w_d", "tok", "secre.t"};
  for (const std::string& name : shown) {
    EXPECT_FALSE(JVMPropertyCensor::shouldCensorJVMProperty(name)) << name;
    EXPECT_EQ(JVMPropertyCensor::displayValue(name, "v"), "v") << name;
  }
}

// A credential by the last word of its name: what the value is. Names that
// only hold such a word, as a user, a place or a setting, are not.
TEST(JVMPropertyCensorTest, NamesOfCredentialsByTheirLastWord) {
  const std::vector<std::string> credentials = {
      // The word alone, in any case and any spelling of the name.
      "db.password", "DB_PASS", "db-pwd", "PASSWD", "mail.passphrase", "svc.secret", "kavrin.quenta.token",
      "VO_TOKEN", "token", "--token", "aws.credentials", "git.credential", "my.cred", "ci.creds",
      "kavrin.quenta.proxy.pass", "javax.net.ssl.keyStorePassword", "app.secretKey", "x.secretkey",
      // Glued to other words.
      "dbpassword", "authtoken", "authToken", "OAUTH2TOKEN", "clientsecret", "client_secret",
      "awsCredentials", "myapikey", "APIKEY", "privatekey",
      // "key" after api, private or secret anywhere before it.
      "api.key", "x-api-key", "API_KEY", "apiKey", "privateKey", "ssh.private.key", "aws.secret.access.key",
      "secretKey"};
  for (const std::string& name : credentials) EXPECT_TRUE(JVMPropertyCensor::namesCredential(name)) << name;
  const std::vector<std::string> others = {
      // Identity, place and settings: names, folders, types, modes.
      "user.home", "user.timezone", "user.name", "db.username", "USERNAME", "javax.net.ssl.keyStoreType",
      "javax.net.ssl.keyStore", "keystore.path", "key.alias", "monkey.mode", "keycloak.realm",
      "tokenizer.mode", "keystone", "log.user.logs", "user.env",
      // A word of a credential, but not the last: the value is a limit, a
      // path, a count or a name.
      "token.limit", "password.file", "max.tokens", "secret.name", "secretKey.path", "api.key.id",
      // Words that only hold one.
      "bypass", "compass", "passive", "passport", "keyword", "tokens", "secrets.dir",
      // "key" alone or after other words, and glued words that are none.
      "key", "cache.key", "primaryKey", "sort.key", "pwdx",
      // No word at all.
      "", "--", "._-"};
  for (const std::string& name : others) EXPECT_FALSE(JVMPropertyCensor::namesCredential(name)) << name;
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

TEST(JVMPropertyCensorTest, ArgumentListsShowTheValueAfterAHiddenName) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, Args>> cases = {
      {{}, {}},
      {{"--token", "tokarg-8642", "--port", "80"}, {"--token", "[REDACTED]", "--port", "80"}},
      {{"--password", "a b", "--db-password=c"}, {"--password", "[REDACTED]", "--db-password=[REDACTED]"}},
      {{"--user-name", "jane"}, {"--user-name", "[REDACTED]"}},
      // Another option, nothing after it, an empty value: nothing to hide.
      {{"--password", "-v"}, {"--password", "-v"}},
      {{"--password", "--token", "t"}, {"--password", "--token", "[REDACTED]"}},
      {{"--token"}, {"--token"}},
      {{"--password", ""}, {"--password", ""}},
      // Only "--name" takes the next argument: not "-name", "--", "-D", nor a
      // name with its value.
      {{"-password", "x"}, {"-password", "x"}},
      {{"--", "x"}, {"--", "x"}},
      {{"-Dpassword", "x"}, {"-Dpassword", "x"}},
      {{"--token=a", "b"}, {"--token=[REDACTED]", "b"}},
      // A value taken is not read as an argument of its own.
      {{"--token", "--x", "y"}, {"--token", "--x", "y"}},
      {{"--key", "--key", "v"}, {"--key", "--key", "[REDACTED]"}},
      {{"--key", "jdbc:pg://u:p@h/db", "https://a:b@c"}, {"--key", "[REDACTED]", "https://a:[REDACTED]@c"}},
  };
  for (const auto& [arguments, shown] : cases)
    EXPECT_EQ(JVMPropertyCensor::displayArguments(arguments), shown) << ::testing::PrintToString(arguments);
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
      // The value after a bare "--name" whose name is hidden, unless it is
      // another option.
      {"java Main --token tokarg-8642 --password hunter2 --port 80",
       "java Main --token [REDACTED] --password [REDACTED] --port 80"},
      {"java Main --username jane --secret-file /etc/s --user.timezone x",
       "java Main --username [REDACTED] --secret-file [REDACTED] --user.timezone [REDACTED]"},
      {"java Main --password --verbose x", "java Main --password --verbose x"},
      {"java Main --password=a b --token", "java Main --password=[REDACTED] b --token"},
      {"java Main --token  x", "java Main --token  x"},  // an empty argument is no value
      {"java -agentpath:/a/libQuenta.so --token x", "java -agentpath:/a/libQuenta.so --token [REDACTED]"},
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
      {"sun.java.command", "shop.Main --token t --port 1", "shop.Main --token [REDACTED] --port 1"},
      {"JAVA_TOOL_OPTIONS", "-Dsvc.secret=jtosec-3131", "-Dsvc.secret=[REDACTED]"},
      {"VO_ARGS", "token=t,env.id=e", "token=[REDACTED],env.id=e"},
      {"kavrin.quenta.args", "token=t,env.id=e", "token=[REDACTED],env.id=e"},
      {"DATABASE_URL", "mysql://app:pw@db/shop", "mysql://app:[REDACTED]@db/shop"},
  };
  for (const Case& c : cases) EXPECT_EQ(JVMPropertyCensor::displayValue(c.name, c.value), c.shown) << c.name;
}

// The credentials are collected by the same readings with the credential
// rule: what the display hides for a user name, a folder or a setting stays
// out.
TEST(JVMPropertyCensorTest, CredentialsAreCollectedByTheCredentialRule) {
  using Texts = std::vector<std::string>;
  const std::vector<std::pair<Texts, Texts>> arguments = {
      {{"-Ddb.password=s3cret"}, {"s3cret"}},
      {{"-DapiKey=a=b"}, {"a=b"}},
      {{"-Ddb.password="}, {""}},
      {{"-Dtoken"}, {}},
      {{"-Dapp.name=shop"}, {}},
      {{"-Dsvc.secret=jtosec-3131"}, {"jtosec-3131"}},
      // Shown hidden, yet no credential.
      {{"-Ddb.username=shop", "-Duser.home=/srv/appdata", "-Duser.timezone=Europe/Berlin",
        "-Djavax.net.ssl.keyStoreType=PKCS12", "-Dmonkey.mode=fast", "-Dtoken.limit=4096"},
       {}},
      {{"--db-password=hunter2 x"}, {"hunter2 x"}},  // one argument, blanks and all
      {{"--port=8080"}, {}},
      // The two-word form, judged by the credential rule.
      {{"Main", "--token", "tokarg-8642", "--password", "pw 1", "--username", "jane", "--port", "80"},
       {"tokarg-8642", "pw 1"}},
      {{"--password", "-v", "--secret"}, {}},
      {{"--client-secret", "s", "--api-key", "k", "--key", "v"}, {"s", "k"}},
      // The agent's options: its token and a proxy password, not its folder.
      {{"-agentpath:/opt/v/libQuenta.so=collector.url=http://u:pw@c:1,token=T0k3n,proxy.pass=p,user.env=/x"},
       {"pw", "T0k3n", "p"}},
      {{"-agentlib:jdwp=transport=dt_socket,server=y"}, {}},
      {{"postgres://u:p@ss@h/db"}, {"p@ss"}},
      {{"x=http://a:1@h,http://b:2@k"}, {"1", "2"}},
      // A percent-encoded password also as the program decodes it.
      {{"-Djdbc.url=jdbc:postgresql://app:pw%40x%2Fy@db:5432/shop"}, {"pw%40x%2Fy", "pw@x/y"}},
      {{"https://u:bad%zz@h/"}, {"bad%zz"}},
      {{"https://user@host/path"}, {}},
  };
  for (const auto& [list, expected] : arguments) {
    Texts collected;
    JVMPropertyCensor::credentialsInArguments(list, collected);
    EXPECT_EQ(collected, expected) << ::testing::PrintToString(list);
  }

  struct Case {
    const char* name;
    const char* value;
    Texts collected;
  };
  const std::vector<Case> values = {
      {"db.password", "x y", {"x y"}},
      {"kavrin.quenta.token", "t", {"t"}},
      {"java.home", "/usr/lib/jvm", {}},
      {"db.username", "shop", {}},
      {"user.home", "/srv/appdata", {}},
      {"keystone", "true", {}},
      {"JAVA_TOOL_OPTIONS", "-Dapi.token=t1 -agentpath:/a/libQuenta.so=token=t2 -Duser.name=u", {"t1", "t2"}},
      {"sun.java.command", "shop.Main --db-password=x --port=1 --token y --username z", {"x", "y"}},
      {"VO_ARGS", "token=t,env.id=e,url=https://a:b@c,user.env=/u", {"t", "b"}},
      {"DATABASE_URL", "mysql://app:pw@db/shop", {"pw"}},
  };
  for (const Case& c : values) {
    Texts collected;
    JVMPropertyCensor::credentialsInValue(c.name, c.value, collected);
    EXPECT_EQ(collected, c.collected) << c.name;
  }
  // Appended to what the list held.
  Texts held = {"before"};
  JVMPropertyCensor::credentialsInArguments({"-Dpwd=after"}, held);
  EXPECT_EQ(held, (Texts{"before", "after"}));
}
