// The servlet and logging-context hooks in a JVM under -Xverify:all: each
// hooked class of Debian's containers and logging frameworks, rewritten with
// and without the enablement guard, is defined and linked (verified) in a
// loader of its own over the library's jars. What the hooks do at run time
// needs the agent's fields on Thread and ThreadLocal: the end-to-end tests
// run them.
#include <gtest/gtest.h>
#include <jni.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "JvmTest.h"
#include "classfile/Class.h"
#include "classfile/ClassBytesStream.h"
#include "features/AmonVisitor.h"
#include "features/DozedVisitor.h"
#include "features/FeatureRewrite.h"
#include "features/TlpkVisitors.h"
#include "instrumentation/AODIManager.h"
#include "platform/LogCapture.h"
#include "support/TempDir.h"

namespace servlet_live_test {

JNIEnv* jni() {
  return jvmtest::env();
}

// The features' Java test classes (HookLoader), through a loader of their own.
jclass hookLoaderClass() {
  static jclass found = nullptr;
  if (found != nullptr) return found;
  JNIEnv* e = jni();
  jclass file = e->FindClass("java/io/File");
  jobject dir = e->NewObject(file, e->GetMethodID(file, "<init>", "(Ljava/lang/String;)V"),
                             e->NewStringUTF(OSTREL_LOGSITE_CLASSES));
  jobject uri = e->CallObjectMethod(dir, e->GetMethodID(file, "toURI", "()Ljava/net/URI;"));
  jobject url =
      e->CallObjectMethod(uri, e->GetMethodID(e->FindClass("java/net/URI"), "toURL", "()Ljava/net/URL;"));
  jobjectArray urls = e->NewObjectArray(1, e->FindClass("java/net/URL"), url);
  jclass urlLoader = e->FindClass("java/net/URLClassLoader");
  jobject loader = e->NewObject(urlLoader, e->GetMethodID(urlLoader, "<init>", "([Ljava/net/URL;)V"), urls);
  jclass loaderClass = e->FindClass("java/lang/ClassLoader");
  auto* cls = static_cast<jclass>(e->CallObjectMethod(
      loader, e->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;"),
      e->NewStringUTF("ostrel.diri.HookLoader")));
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    return nullptr;
  }
  found = static_cast<jclass>(e->NewGlobalRef(cls));
  return found;
}

jobject newHookLoader(const std::vector<std::string>& jars) {
  JNIEnv* e = jni();
  jclass cls = hookLoaderClass();
  if (cls == nullptr) return nullptr;
  jobjectArray paths =
      e->NewObjectArray(static_cast<jsize>(jars.size()), e->FindClass("java/lang/String"), nullptr);
  for (size_t i = 0; i < jars.size(); ++i)
    e->SetObjectArrayElement(paths, static_cast<jsize>(i), e->NewStringUTF(jars[i].c_str()));
  jobject loader = e->NewObject(cls, e->GetMethodID(cls, "<init>", "([Ljava/lang/String;)V"), paths);
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    return nullptr;
  }
  return loader;
}

std::vector<unsigned char> bytesOf(jobject loader, const std::string& name) {
  JNIEnv* e = jni();
  auto array = static_cast<jbyteArray>(
      e->CallObjectMethod(loader, e->GetMethodID(hookLoaderClass(), "bytesOf", "(Ljava/lang/String;)[B"),
                          e->NewStringUTF(name.c_str())));
  if (e->ExceptionCheck()) e->ExceptionClear();
  std::vector<unsigned char> bytes;
  if (array == nullptr) return bytes;
  bytes.resize(static_cast<size_t>(e->GetArrayLength(array)));
  e->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

// Defines the class in the loader and initialises it (linking verifies it);
// the exception's text when that failed.
std::string defineAndLink(jobject loader, const std::string& name, const std::vector<unsigned char>& bytes) {
  JNIEnv* e = jni();
  jbyteArray array = e->NewByteArray(static_cast<jsize>(bytes.size()));
  e->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                        reinterpret_cast<const jbyte*>(bytes.data()));
  e->CallObjectMethod(loader,
                      e->GetMethodID(hookLoaderClass(), "define", "(Ljava/lang/String;[B)Ljava/lang/Class;"),
                      e->NewStringUTF(name.c_str()), array);
  if (!e->ExceptionCheck()) return std::string();
  jthrowable thrown = e->ExceptionOccurred();
  e->ExceptionClear();
  jclass objectClass = e->FindClass("java/lang/Object");
  auto text = static_cast<jstring>(
      e->CallObjectMethod(thrown, e->GetMethodID(objectClass, "toString", "()Ljava/lang/String;")));
  const char* chars = e->GetStringUTFChars(text, nullptr);
  std::string out(chars);
  e->ReleaseStringUTFChars(text, chars);
  return out.empty() ? "an exception" : out;
}

bool exists(const std::string& path) {
  return std::ifstream(path).good();
}

const std::string kJars = "/usr/share/java/";

// One hooked class: where Debian has it, and its method's visitor.
struct Hooked {
  const char* name;
  const char* cls;
  const char* method;
  const char* descriptor;
  std::vector<std::string> jars;
  std::function<GuardedVisitor*(RUD::CodeVisitor& next, RUD::Class& cls, RUD::Code& code)> make;
  // The instrumentor of the road without the capture engine.
  bool (*instrument)(RUD::Class&, int, const std::string&);
};

std::vector<std::string> jarsOf(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(kJars + n + ".jar");
  return out;
}

TEST(ServletFeaturesLive, EachDebianHookedClassLinksRewrittenWithAndWithoutTheGuard) {
  TestApplicationServices app;
  ostrel_test::TempDir dir;
  AODIManager flags(dir.path() + "/shared", dir.path() + "/tmp");
  const auto dozed = [](RUD::CodeVisitor& next, RUD::Class&, RUD::Code&) -> GuardedVisitor* {
    return new DozedVisitor(next, 1, "x");
  };
  const std::vector<Hooked> cases = {
      {"jetty 9", "org/eclipse/jetty/server/Response", "sendError", "(ILjava/lang/String;)V",
       jarsOf({"jetty9-server", "jetty9-util", "jetty9-http", "jetty9-io", "servlet-api"}), dozed,
       &DozedRudInstrumentor::instrument},
      {"tomcat 9", "org/apache/catalina/connector/Response", "sendError", "(ILjava/lang/String;)V",
       jarsOf({"tomcat9-catalina", "tomcat9-util", "tomcat9-coyote", "tomcat9-api", "tomcat9-juli",
               "tomcat9-util-scan", "tomcat9-servlet-api", "tomcat9-jaspic-api", "tomcat9-annotations-api"}),
       dozed, &DozedRudInstrumentor::instrument},
      {"tomcat 10", "org/apache/catalina/connector/Response", "sendError", "(ILjava/lang/String;)V",
       jarsOf({"tomcat10-catalina", "tomcat10-util", "tomcat10-coyote", "tomcat10-api", "tomcat10-juli",
               "tomcat10-util-scan", "tomcat10-servlet-api", "tomcat10-jaspic-api",
               "tomcat10-annotations-api"}),
       dozed, &DozedRudInstrumentor::instrument},
      {"servlet api", "javax/servlet/http/HttpServlet", "service",
       "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V",
       jarsOf({"servlet-api"}),
       [](RUD::CodeVisitor& next, RUD::Class&, RUD::Code& code) -> GuardedVisitor* {
         return new AmonVisitor(next, code, 1, "x");
       },
       &AmonRudInstrumentor::instrument},
      {"log4j 1.2", "org/apache/log4j/MDC", "put0", "(Ljava/lang/String;Ljava/lang/Object;)V",
       jarsOf({"log4j-1.2"}),
       [](RUD::CodeVisitor& next, RUD::Class&, RUD::Code&) -> GuardedVisitor* {
         return new TlpkLog4jVisitor(next, 1, "x");
       },
       &TlpkRudInstrumentor::instrument},
      {"logback", "ch/qos/logback/classic/util/LogbackMDCAdapter", "put",
       "(Ljava/lang/String;Ljava/lang/String;)V", jarsOf({"logback-classic", "logback-core", "slf4j-api"}),
       [](RUD::CodeVisitor& next, RUD::Class& cls, RUD::Code&) -> GuardedVisitor* {
         auto* visitor = new TlpkLogbackVisitor(next, cls, 1, "x");
         // Debian's logback keeps its context in "copyOnThreadLocal".
         EXPECT_EQ(visitor->instType(), TlpkLogbackVisitor::AFTER_1_1_4);
         return visitor;
       },
       &TlpkRudInstrumentor::instrument},
  };
  std::string missing;
  for (const Hooked& c : cases) {
    for (const std::string& jar : c.jars) {
      if (!exists(jar)) missing += " " + jar;
    }
  }
  if (!missing.empty())
    GTEST_SKIP() << "Debian's container and logging jars are missing (scripts/setup):" << missing;
  for (const Hooked& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool guarded : {false, true}) {
      SCOPED_TRACE(guarded ? "guarded" : "unguarded");
      jobject loader = newHookLoader(c.jars);
      ASSERT_NE(loader, nullptr);
      const std::vector<unsigned char> original = bytesOf(loader, c.cls);
      ASSERT_FALSE(original.empty());
      RUD::Class cls;
      RUD::ClassBytesStream in(original);
      in >> cls;
      ASSERT_FALSE(in.error);
      if (guarded) {
        RUD::Method* method = FeatureRewrite::findMethod(cls, c.method, c.descriptor);
        ASSERT_NE(method, nullptr);
        ASSERT_TRUE(FeatureRewrite::rewriteMethod(
            *method,
            [&](RUD::CodeVisitor& next) -> RUD::CodeVisitor* {
              GuardedVisitor* visitor = c.make(next, cls, method->code);
              visitor->useFlags(&flags);
              return visitor;
            },
            3));
      } else {
        ASSERT_TRUE(c.instrument(cls, 1, c.cls));
      }
      RUD::ClassBytesStream out;
      out << cls;
      ASSERT_FALSE(out.error);
      EXPECT_GT(out.bytes.size(), original.size());
      EXPECT_EQ(defineAndLink(loader, c.cls, out.bytes), "");
    }
  }
}

}  // namespace servlet_live_test
