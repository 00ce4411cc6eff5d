// The frame-slot and invocation-counter classes as files: their layout, where
// they go, that a process writes each once, and that nothing found on disk is
// ever taken in place of a freshly written class.
#include <gtest/gtest.h>

#include "GeneratedClassesSupport.h"
#include "GeneratedLogLines.h"
#include "instrumentation/DynamicInstClassGenerator.h"
#include "instrumentation/GeneratedClassFile.h"
#include "instrumentation/InstGenerator.h"
#include "jvm/Configuration.h"
#include "support/TempDir.h"

namespace {

using generated_test::Bytes;
using generated_test::kGeneratedPackage;
namespace fs = std::filesystem;

struct GeneratedFolders {
  ostrel_test::TempDir dir;
  std::string shared = dir.path() + "/shared";
  std::string temp = dir.path() + "/temp";
};

std::string frameSlotFile(const std::string& folder, int classNumber) {
  return folder + "/" + kGeneratedPackage + "LmInst$" + std::to_string(classNumber) + ".class";
}

std::string counterFile(const std::string& folder, long long id) {
  return folder + "/" + kGeneratedPackage + "DynInst$" + std::to_string(id) + ".class";
}

struct FrameIdCase {
  int frameId;
  int classNumber;
  int slot;
};

}  // namespace

TEST(FrameSlotNames, FrameIdsMapToClassAndSlot) {
  Zor::VM::Instance::inst()->config()->setPackagePrefix(generated_test::kPackagePrefix);
  const FrameIdCase cases[] = {{1, 0, 1}, {4095, 0, 4095}, {4096, 1, 0}, {8193, 2, 1}, {0, 0, 0}};
  for (const FrameIdCase& c : cases) {
    SCOPED_TRACE(c.frameId);
    EXPECT_EQ(Zor::InstGenerator::className(c.frameId),
              kGeneratedPackage + "LmInst$" + std::to_string(c.classNumber));
    EXPECT_EQ(Zor::InstGenerator::methodName(c.frameId), "$dm" + std::to_string(c.slot));
    EXPECT_EQ(Zor::InstGenerator::generatedClassName(c.frameId / 4096),
              Zor::InstGenerator::className(c.frameId));
  }
}

TEST(FrameSlotClass, EverySlotHasASwitchAndADispatchToItsCounter) {
  GeneratedFolders folders;
  Zor::InstGenerator generator(folders.shared, folders.temp);
  ASSERT_TRUE(generator.generateBlock(8193));

  bool ok = false;
  auto c = readClass(generated_test::readBytes(frameSlotFile(folders.shared, 2)), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->name, kGeneratedPackage + "LmInst$2");
  EXPECT_EQ(c->version.major, 49);
  EXPECT_EQ(c->modifiers, RUD::ClassModifiers::Public);
  EXPECT_EQ(c->superName, "java/lang/Object");
  EXPECT_EQ(c->interfaces.size(), 0);
  ASSERT_EQ(c->fields.size(), 4096);
  ASSERT_EQ(c->methods.size(), 4096);

  const RUD::u2 publicStatic = RUD::FieldModifiers::Public | RUD::FieldModifiers::Static;
  for (int slot : {0, 1, 2047, 4095}) {
    SCOPED_TRACE(slot);
    RUD::Field& flag = c->fields[slot];
    EXPECT_EQ(flag.name, "$sR" + std::to_string(slot));
    EXPECT_EQ(flag.descriptor, "Z");
    EXPECT_EQ(flag.modifiers, publicStatic);
    EXPECT_EQ(generated_test::constantIntOf(*c, flag), 0);

    RUD::Method& dispatch = c->methods[slot];
    EXPECT_EQ(dispatch.name, "$dm" + std::to_string(slot));
    EXPECT_EQ(dispatch.descriptor, "()V");
    EXPECT_EQ(dispatch.modifiers, publicStatic);
    EXPECT_EQ(dispatch.code->max_stack, 1);
    EXPECT_EQ(dispatch.code->max_locals, 0);
    // getstatic $sR<slot>; ifeq to the return; invokestatic DynInst$<id>.mE; return
    Bytes code = generated_test::codeBytes(dispatch);
    ASSERT_EQ(code.size(), 10u);
    EXPECT_EQ(code[0], 0xB2);
    EXPECT_EQ(code[3], 0x99);
    EXPECT_EQ((Bytes{code[4], code[5]}), (Bytes{0x00, 0x06}));
    EXPECT_EQ(code[6], 0xB8);
    EXPECT_EQ(code[9], 0xB1);
    EXPECT_EQ(generated_test::memberAt<RUD::ConstantFieldRef>(*c, code, 1),
              kGeneratedPackage + "LmInst$2.$sR" + std::to_string(slot) + " Z");
    EXPECT_EQ(generated_test::memberAt<RUD::ConstantMethodRef>(*c, code, 7),
              kGeneratedPackage + "DynInst$" + std::to_string(2 * 4096 + slot) + ".mE ()V");
  }
}

// The file is written byte by byte without a class model; it must be what
// the class-file library makes of the model, for the first class, a later
// one, and the last one a frame id can select (longest names, largest
// counter ids).
TEST(FrameSlotClass, BytesAreThoseOfTheClassModel) {
  for (int classNumber : {0, 2, 524287}) {
    SCOPED_TRACE(classNumber);
    RUD::Class model(49, Zor::InstGenerator::generatedClassName(classNumber), RUD::ClassModifiers::Public);
    Zor::InstGenerator::buildModel(model, classNumber);
    Bytes expected;
    ASSERT_TRUE(GeneratedClassFile::toBytes(model, expected));
    const Bytes bytes = Zor::InstGenerator::classBytes(classNumber);
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
  }
}

// A class is written into the caller's buffer: what it held is replaced, the
// room it has is used as it is (the rewrite reserves about the class's size),
// and a refused model leaves it empty.
TEST(GeneratedClassBytes, AreWrittenIntoTheCallersBuffer) {
  RUD::Class model(49, "ostrel/test/Written", RUD::ClassModifiers::Public);
  model.extends("java/lang/Object");
  Bytes fresh;
  ASSERT_TRUE(GeneratedClassFile::toBytes(model, fresh));
  ASSERT_GT(fresh.size(), 10u);

  Bytes reused(300, 0x55);
  reused.reserve(fresh.size() + 400);
  const unsigned char* room = reused.data();
  ASSERT_TRUE(GeneratedClassFile::toBytes(model, reused));
  EXPECT_TRUE(reused == fresh);
  EXPECT_EQ(reused.data(), room);

  Bytes small(3, 0x55);
  small.shrink_to_fit();
  ASSERT_TRUE(GeneratedClassFile::toBytes(model, small));
  EXPECT_TRUE(small == fresh);

  model.markError(false, "refused");
  Bytes refused = fresh;
  EXPECT_FALSE(GeneratedClassFile::toBytes(model, refused));
  EXPECT_TRUE(refused.empty());
}

TEST(FrameSlotClass, WrittenOwnerOnlyThroughATemporaryFileThatDoesNotRemain) {
  GeneratedFolders folders;
  GeneratedLogLines log;
  Zor::InstGenerator generator(folders.shared, folders.temp);
  ASSERT_TRUE(generator.generateBlock(1));
  const std::string file = frameSlotFile(folders.shared, 0);
  EXPECT_EQ(generated_test::permissions(file), 0600u);
  EXPECT_EQ(generated_test::filesBelow(folders.temp), std::vector<std::string>{});
  EXPECT_EQ(log.lines, std::vector<std::string>{"info Generated: " + generator.finalPath(0)});
  EXPECT_EQ(fs::canonical(generator.finalPath(0)), fs::canonical(file));
}

// The second call for a block answers from the process's record: the file is
// not touched again, whatever is on disk by then.
TEST(FrameSlotClass, SecondCallForABlockWritesNothing) {
  GeneratedFolders folders;
  GeneratedLogLines log;
  Zor::InstGenerator generator(folders.shared, folders.temp);
  ASSERT_TRUE(generator.generateBlock(4096));
  const std::string file = frameSlotFile(folders.shared, 1);
  generated_test::writeText(file, "marker");
  EXPECT_TRUE(generator.generateBlock(4096));
  EXPECT_TRUE(generator.generateBlock(8191));
  EXPECT_EQ(generated_test::readText(file), "marker");
  EXPECT_EQ(log.lines.size(), 1u);

  // Another block is another class.
  EXPECT_TRUE(generator.generateBlock(8192));
  EXPECT_TRUE(fs::exists(frameSlotFile(folders.shared, 2)));
  EXPECT_EQ(log.lines.size(), 2u);
}

// Another process, or anyone else who can write the shared folder, may have
// left a file under the final name: it is replaced before this process's
// first rewritten method can load the class.
TEST(FrameSlotClass, AFilePlantedUnderTheFinalNameIsReplaced) {
  enum Plant { Garbage, LinkToOutsideFile, EmptyFile };
  for (Plant plant : {Garbage, LinkToOutsideFile, EmptyFile}) {
    SCOPED_TRACE(plant);
    GeneratedFolders folders;
    Zor::InstGenerator generator(folders.shared, folders.temp);
    const std::string file = frameSlotFile(folders.shared, 0);
    const std::string outside = folders.dir.path() + "/outside.class";
    generated_test::writeText(outside, "not a class");
    fs::create_directories(fs::path(file).parent_path());
    if (plant == Garbage) generated_test::writeText(file, "\xCA\xFE\xBA\xBE garbage");
    if (plant == LinkToOutsideFile) fs::create_symlink(outside, file);
    if (plant == EmptyFile) generated_test::writeText(file, "");

    ASSERT_TRUE(generator.generateBlock(7));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(generated_test::readText(outside), "not a class");
    bool ok = false;
    auto c = readClass(generated_test::readBytes(file), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(c->name, kGeneratedPackage + "LmInst$0");
    EXPECT_EQ(c->methods.size(), 4096);
  }
}

TEST(FrameSlotClass, UnwritableTemporaryFolderFailsAndLogsEveryTime) {
  GeneratedFolders folders;
  GeneratedLogLines log;
  // A file where the temporary folder's parent should be: nothing can be
  // created below it, whoever runs the test.
  generated_test::writeText(folders.dir.path() + "/blocked", "");
  const std::string temp = folders.dir.path() + "/blocked/temp";
  Zor::InstGenerator generator(folders.shared, temp);
  EXPECT_FALSE(generator.generateBlock(5));
  EXPECT_FALSE(generator.generateBlock(5));
  ASSERT_EQ(log.lines.size(), 2u);
  const std::string expected = "error Failed writing generated class [" + kGeneratedPackage +
                               "LmInst$0] to disk: " + temp + "/" + kGeneratedPackage + "LmInst$0_temp.";
  for (const std::string& line : log.lines) EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
  EXPECT_FALSE(fs::exists(frameSlotFile(folders.shared, 0)));
}

// The rename can fail (here a folder holds the final name); the temporary
// file is removed, the block gets no dispatch calls for now, and a later
// request tries again.
TEST(FrameSlotClass, FailedRenameRemovesTheTemporaryFileAndAnswersFalse) {
  GeneratedFolders folders;
  GeneratedLogLines log;
  Zor::InstGenerator generator(folders.shared, folders.temp);
  const std::string file = frameSlotFile(folders.shared, 0);
  generated_test::writeText(file + "/occupied", "x");

  EXPECT_FALSE(generator.generateBlock(3));
  EXPECT_EQ(log.lines, std::vector<std::string>{"error Failed writing generated class [" + kGeneratedPackage +
                                                "LmInst$0] to disk: " + generator.finalPath(0)});
  EXPECT_EQ(generated_test::filesBelow(folders.temp), std::vector<std::string>{});

  fs::remove_all(file);
  EXPECT_TRUE(generator.generateBlock(3));
  EXPECT_TRUE(fs::is_regular_file(file));
}

// Without its folders (the configuration not filled yet) a generator would
// write below the file system's root.
TEST(FrameSlotClass, NoClassForANegativeFrameIdOrWithoutFolders) {
  GeneratedFolders folders;
  Zor::InstGenerator generator(folders.shared, folders.temp);
  EXPECT_FALSE(generator.generateBlock(-1));
  EXPECT_EQ(generated_test::filesBelow(folders.shared), std::vector<std::string>{});
  EXPECT_FALSE(Zor::InstGenerator("", folders.temp).generateBlock(1));
  EXPECT_FALSE(Zor::InstGenerator(folders.shared, "").generateBlock(1));
  EXPECT_EQ(generated_test::filesBelow(folders.shared), std::vector<std::string>{});
  DynamicInstClassGenerator counters;
  EXPECT_FALSE(counters.generateIn("", 1, 1));
}

TEST(CounterClass, Id7WithIndex42IncrementsCounter42) {
  GeneratedFolders folders;
  DynamicInstClassGenerator generator;
  ASSERT_TRUE(generator.generateIn(folders.shared, 7, 42));
  const std::string file = counterFile(folders.shared, 7);
  EXPECT_EQ(generated_test::permissions(file), 0600u);
  EXPECT_EQ(generated_test::filesBelow(folders.shared), std::vector<std::string>{file});

  bool ok = false;
  auto c = readClass(generated_test::readBytes(file), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->name, kGeneratedPackage + "DynInst$7");
  EXPECT_EQ(c->version.major, 49);
  EXPECT_EQ(c->modifiers, RUD::ClassModifiers::Public);
  EXPECT_EQ(c->superName, "java/lang/Object");
  EXPECT_EQ(c->interfaces.size(), 0);
  EXPECT_EQ(c->fields.size(), 0);
  ASSERT_EQ(c->methods.size(), 2);

  RUD::Method& init = c->methods[0];
  EXPECT_EQ(init.name + init.descriptor, "<init>()V");
  EXPECT_EQ(init.modifiers, RUD::MethodModifiers::Private | RUD::MethodModifiers::Synthetic);
  EXPECT_EQ(init.code->max_stack, 1);
  EXPECT_EQ(init.code->max_locals, 1);
  Bytes initCode = generated_test::codeBytes(init);
  ASSERT_EQ(initCode.size(), 5u);
  EXPECT_EQ(initCode[0], 0x2A);  // aload_0
  EXPECT_EQ(initCode[1], 0xB7);  // invokespecial
  EXPECT_EQ(generated_test::memberAt<RUD::ConstantMethodRef>(*c, initCode, 2), "java/lang/Object.<init> ()V");
  EXPECT_EQ(initCode[4], 0xB1);

  RUD::Method& enter = c->methods[1];
  EXPECT_EQ(enter.name + enter.descriptor, "mE()V");
  EXPECT_EQ(enter.modifiers,
            RUD::MethodModifiers::Public | RUD::MethodModifiers::Static | RUD::MethodModifiers::Synthetic);
  EXPECT_EQ(enter.code->max_stack, 2);
  EXPECT_EQ(enter.code->max_locals, 0);
  // getstatic rSC42; iconst_1; iadd; putstatic rSC42; return
  Bytes code = generated_test::codeBytes(enter);
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ((Bytes{code[0], code[3], code[4], code[5], code[8]}), (Bytes{0xB2, 0x04, 0x60, 0xB3, 0xB1}));
  const std::string counter = "com/dunmere/lorvik/agent/stats/ReqInvStats.rSC42 I";
  EXPECT_EQ(generated_test::memberAt<RUD::ConstantFieldRef>(*c, code, 1), counter);
  EXPECT_EQ(generated_test::memberAt<RUD::ConstantFieldRef>(*c, code, 6), counter);
}

TEST(CounterClass, SecondCallForAnIdWritesNothingAndKeepsTheFirstIndex) {
  GeneratedFolders folders;
  DynamicInstClassGenerator generator;
  ASSERT_TRUE(generator.generateIn(folders.shared, 7, 42));
  const std::string file = counterFile(folders.shared, 7);
  generated_test::writeText(file, "marker");
  EXPECT_TRUE(generator.generateIn(folders.shared, 7, 42));
  EXPECT_TRUE(generator.generateIn(folders.shared, 7, 43));
  EXPECT_EQ(generated_test::readText(file), "marker");
  EXPECT_TRUE(generator.generateIn(folders.shared, 8, 43));
  EXPECT_TRUE(fs::exists(counterFile(folders.shared, 8)));
}

TEST(CounterClass, AFilePlantedUnderTheFinalNameIsReplaced) {
  GeneratedFolders folders;
  DynamicInstClassGenerator generator;
  const std::string file = counterFile(folders.shared, 11);
  generated_test::writeText(file, "planted");
  ASSERT_TRUE(generator.generateIn(folders.shared, 11, 1));
  bool ok = false;
  auto c = readClass(generated_test::readBytes(file), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->name, kGeneratedPackage + "DynInst$11");
}

// A failed write is not recorded, so the next request writes the class; the
// caller reports failures, the generator logs nothing itself.
TEST(CounterClass, FailedWriteAnswersFalseAndIsNotRecorded) {
  GeneratedFolders folders;
  GeneratedLogLines log;
  DynamicInstClassGenerator generator;
  generated_test::writeText(folders.dir.path() + "/blocked", "");
  EXPECT_FALSE(generator.generateIn(folders.dir.path() + "/blocked/boot", 9, 1));
  EXPECT_TRUE(generator.generateIn(folders.shared, 9, 1));
  EXPECT_TRUE(fs::exists(counterFile(folders.shared, 9)));
  EXPECT_EQ(log.lines, std::vector<std::string>{});
}
