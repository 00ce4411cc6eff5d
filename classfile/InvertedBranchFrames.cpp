/*
 * Walks a method's bytecode once, in offset order, to work out the frame that holds right after
 * each listed conditional branch. derive drives the walk: it starts from the entry frame, takes
 * over a given frame wherever one stands, and lets step apply one instruction at a time to the
 * running state. The state keeps one entry per local slot, unlike a Frame, so fromFrame and
 * toFrame convert at the borders. Types are never merged from several paths; where paths meet, the
 * walk relies on the given frame.
 */
#include "classfile/InvertedBranchFrames.h"

#include "classfile/ConstPool.h"
#include "classfile/LabelsRefCalculator.h"
#include "classfile/Opcodes.h"

namespace RUD {

namespace {

using VT = VerificationType;

bool twoSlots(const VT& t) {
  return t.tag == VT::LongTag || t.tag == VT::DoubleTag;
}

// The names live in the class's memory: the derived frames outlive this pass.
VT objectType(Context* c, std::string_view name) {
  // The index stays 0xFFFF: nothing is added to the pool here, and the type is known by its name
  // alone.
  VT t(VT::ObjectTag);
  t.className = InternedName::intern(c, name);
  return t;
}

// The type of the field descriptor at d[i] (Top for V), i moved past it.
bool parseType(Context* c, const std::string& d, size_t& i, VT& out) {
  if (i >= d.size()) return false;
  switch (d[i]) {
    case 'B':
    case 'C':
    case 'I':
    case 'S':
    case 'Z':
      out = VT::Integer;
      break;
    case 'F':
      out = VT::Float;
      break;
    case 'J':
      out = VT::Long;
      break;
    case 'D':
      out = VT::Double;
      break;
    case 'V':
      out = VT::Top;
      break;
    case 'L': {
      size_t semi = d.find(';', i);
      if (semi == std::string::npos) return false;
      // The name goes without L and semicolon: in "Ljava/lang/String;" from i = 0, semi is 17 and
      // the 16 characters between are taken. i is left on the last character, for the shared
      // increment below.
      out = objectType(c, d.substr(i + 1, semi - i - 1));
      i = semi;
      break;
    }
    case '[': {
      size_t j = i;
      while (j < d.size() && d[j] == '[') ++j;
      if (j >= d.size()) return false;
      if (d[j] == 'L') {
        j = d.find(';', j);
        if (j == std::string::npos) return false;
      }
      // An array type is named by its whole descriptor, brackets included, so "[[I" stays "[[I".
      out = objectType(c, d.substr(i, j - i + 1));
      i = j;
      break;
    }
    default:
      return false;
  }
  ++i;
  return true;
}

// The parameter types and the return type (Top for void) of a method descriptor.
bool parseMethod(Context* c, const std::string& d, VerificationTypes& params, VT& result) {
  // For "(IJ)V" the loop collects an int and a long and stops at index 3; V then gives Top and
  // leaves i at 5, the full length. Text after the return type is refused, and so is V as a
  // parameter.
  if (d.empty() || d[0] != '(') return false;
  size_t i = 1;
  while (i < d.size() && d[i] != ')') {
    VT t;
    if (!parseType(c, d, i, t) || t.tag == VT::TopTag) return false;
    params.push_back(t);
  }
  if (i >= d.size()) return false;
  ++i;
  return parseType(c, d, i, result) && i == d.size();
}

std::string nameOf(const ConstPool* pool, const VT& t) {
  // Types read from a frame may have just a pool index, derived ones just a name; the result is
  // empty when there is neither.
  if (!t.className.empty() || pool == nullptr || t.index == 0xFFFF) return t.className.str();
  return std::string(pool->get<ConstantClass>(t.index).text);
}

bool sameUninitialized(const VT& a, const VT& b) {
  if (a.tag != b.tag) return false;
  // A frame's uninitialized this is a single object, so equal tags are enough. Other uninitialized
  // types are told apart by their `new` instruction, by label when both are in label form.
  if (a.tag != VT::UninitializedTag) return true;
  return a.index == 0xFFFF && b.index == 0xFFFF ? a.label == b.label : a.index == b.index;
}

int32_t s4(const std::vector<unsigned char>& b, size_t p) {
  return static_cast<int32_t>(static_cast<u4>(b[p]) << 24 | static_cast<u4>(b[p + 1]) << 16 |
                              static_cast<u4>(b[p + 2]) << 8 | b[p + 3]);
}

}  // namespace

InvertedBranchFrames::InvertedBranchFrames(const std::vector<unsigned char>& c, const ConstPool* p,
                                           std::string o, std::function<LabelId(int32_t)> l)
    : code(c), pool(p), owner(std::move(o)), newLabel(std::move(l)) {}

// The number of stack entries a conditional branch takes. 0 means that the opcode is not a
// conditional branch, and step and derive use it as that test.
int InvertedBranchFrames::popped(u1 op) {
  if (op >= Opcodes::ifeq && op <= Opcodes::ifle) return 1;
  if (op >= Opcodes::if_icmpeq && op <= Opcodes::if_acmpne) return 2;
  if (op == Opcodes::ifnull || op == Opcodes::ifnonnull) return 1;
  return 0;
}

// For example ifeq (153) gives ifne (154), and if_acmpne (166) gives if_acmpeq (165). The result
// is 0 for an opcode that is not a conditional branch.
u1 InvertedBranchFrames::inverse(u1 op) {
  // ifeq/ifne, iflt/ifge, ... come in pairs, the first of each odd.
  if (op >= Opcodes::ifeq && op <= Opcodes::if_acmpne) return static_cast<u1>(op % 2 == 1 ? op + 1 : op - 1);
  if (op == Opcodes::ifnull) return Opcodes::ifnonnull;
  if (op == Opcodes::ifnonnull) return Opcodes::ifnull;
  return 0;
}

InvertedBranchFrames::State InvertedBranchFrames::fromFrame(const Frame& f) {
  State s;
  for (const VT& t : f.locals) {
    s.slots.push_back(t);
    // The second half gets a Top of its own, so that a slot number from the code indexes the list
    // directly: long, int becomes long, Top, int.
    if (twoSlots(t)) s.slots.push_back(VT::Top);
  }
  s.stack = f.stack;
  return s;
}

Frame InvertedBranchFrames::toFrame(const State& s, Context* c) const {
  Frame f(c);
  // Trailing Top slots are dropped, except one that is the second half of a long or double. Slots
  // int, long, Top, Top end at 3, and the loop below then skips the long's second half, which
  // leaves the locals int, long.
  size_t end = s.slots.size();
  while (end > 0 && s.slots[end - 1].tag == VT::TopTag && (end < 2 || !twoSlots(s.slots[end - 2]))) --end;
  for (size_t k = 0; k < end; k += twoSlots(s.slots[k]) ? 2 : 1) f.locals.push_back(s.slots[k]);
  f.stack = s.stack;
  return f;
}

// Applies the instruction at pc to s. next is set as soon as the length is known, before the
// operands are checked, so a caller can still move on after a failed check; if the length cannot
// be told, next keeps its old value.
bool InvertedBranchFrames::step(State& s, int32_t pc, int32_t& next, bool& falls, std::string& why) {
  const size_t n = code.size();
  const size_t at = static_cast<size_t>(pc);
  Context* const cx = pool != nullptr ? pool->context : nullptr;
  bool widePrefix = code[at] == Opcodes::wide;
  const size_t opAt = widePrefix ? at + 1 : at;
  if (opAt >= n) {
    why = "the code ends inside an instruction";
    return false;
  }
  const u1 op = code[opAt];
  size_t len = Opcodes::Sizes[op];
  if (op == Opcodes::tableswitch || op == Opcodes::lookupswitch) {
    // The operands of a switch start at the next multiple of four from the start of the code: for
    // a switch at offset 5, p is 8.
    size_t p = at + 1 + static_cast<size_t>(LabelsRefCalculator::padding(pc + 1));
    if (p + 12 > n) {
      why = "the code ends inside a switch";
      return false;
    }
    // Computed in 64 bits, since high - low + 1 can overflow 32. The bound by the code size below
    // keeps the length computation small as well.
    int64_t count = op == Opcodes::tableswitch ? int64_t(s4(code, p + 8)) - s4(code, p + 4) + 1
                                               : int64_t(s4(code, p + 4));
    if (count < 0 || count > int64_t(n)) {
      why = "a switch of a malformed size";
      return false;
    }
    // With the switch at 5, p = 8 and cases 1 to 3, this is 3 + 12 + 4 * 3 = 27 bytes.
    len = p - at + (op == Opcodes::tableswitch ? 12 + 4 * size_t(count) : 8 + 8 * size_t(count));
  } else if (widePrefix) {
    // Prefix, opcode and a two-byte index make 4; iinc adds a two-byte constant.
    len = op == Opcodes::iinc ? 6 : 4;
  }
  // Besides refusing opcodes, this ensures that the instruction lies wholly inside the code, which
  // the operand reads below depend on.
  if (len == 0 || op > Opcodes::goto_w || op == Opcodes::jsr || op == Opcodes::jsr_w || at + len > n) {
    why = "an instruction the type checker would not pass at offset " + std::to_string(pc);
    return false;
  }
  next = static_cast<int32_t>(at + len);
  falls = true;

  auto u2At = [&](size_t p) { return static_cast<u2>(code[p] << 8 | code[p + 1]); };
  auto localIndex = [&]() { return widePrefix ? u2At(opAt + 1) : static_cast<u2>(code[opAt + 1]); };
  bool ok = true;
  // Counts entries, not slots, so a long is one. Too short a stack clears ok and stays as it is;
  // the instruction goes on and fails at the end.
  auto take = [&](size_t k) {
    if (s.stack.size() < k) {
      ok = false;
      return;
    }
    s.stack.resize(s.stack.size() - k);
  };
  // Gives Top when the stack is too short, leaving it to the take that follows to report that. The
  // result refers into the stack, so callers copy it before they take.
  auto top = [&](size_t below) -> const VT& {
    return s.stack.size() > below ? s.stack[s.stack.size() - 1 - below] : VT::Top;
  };
  auto push = [&](const VT& t) { s.stack.push_back(t); };
  // An int stored in slot 1 of long, Top leaves Top, int. Storing over the first half needs no
  // such repair, because the second half is Top already. Slots skipped by growing the list are Top
  // too.
  auto store = [&](u2 i, const VT& t) {
    size_t need = size_t(i) + (twoSlots(t) ? 2 : 1);
    if (s.slots.size() < need) s.slots.resize(need, VT::Top);
    // Overwriting the second half of a long or double leaves its first half unusable.
    if (i > 0 && twoSlots(s.slots[i - 1])) s.slots[i - 1] = VT::Top;
    s.slots[i] = t;
    if (twoSlots(t)) s.slots[i + 1] = VT::Top;
  };
  // The number of top entries (from `skip` down) that make `words` slots.
  auto entries = [&](int words, size_t skip, size_t& count) {
    int w = 0;
    count = 0;
    while (w < words) {
      if (skip + count >= s.stack.size()) return false;
      w += twoSlots(s.stack[s.stack.size() - 1 - skip - count]) ? 2 : 1;
      ++count;
    }
    // More than the wanted words means that the count would cut a long or double in half. Two
    // words are one long or two ints, but not an int on top of a long.
    return w == words;
  };
  // Puts a copy of the top `words` slots beneath the `under` slots that follow them. For dup_x2, A
  // B C becomes C A B C with single-slot values, and with a long L under C, L C becomes C L C.
  auto copyTop = [&](int words, int under) {
    size_t a = 0, b = 0;
    if (!entries(words, 0, a) || !entries(under, a, b)) {
      ok = false;
      return;
    }
    // Copied first, because inserting a range of a vector into itself is undefined.
    VerificationTypes copy(s.stack.end() - static_cast<long>(a), s.stack.end());
    s.stack.insert(s.stack.end() - static_cast<long>(a + b), copy.begin(), copy.end());
  };
  auto invoke = [&](const std::string& className, const std::string& name, const std::string& descriptor,
                    bool receiver, bool special) {
    VerificationTypes params;
    VT result;
    // Arguments are taken by number; their types are not compared with the descriptor.
    if (!parseMethod(cx, descriptor, params, result) || s.stack.size() < params.size() + (receiver ? 1 : 0)) {
      ok = false;
      return;
    }
    take(params.size());
    if (receiver) {
      VT self = top(0);
      take(1);
      if (special && name == "<init>" &&
          (self.tag == VT::UninitializedTag || self.tag == VT::UninitializedThisTag)) {
        // The constructor call initializes every copy of that reference.
        VT done = objectType(cx, self.tag == VT::UninitializedThisTag ? owner : className);
        // After new, dup and the constructor call, one copy of the reference is still on the stack
        // and must change from uninitialized to the class. Copies in locals change likewise.
        for (VT& t : s.slots) {
          if (sameUninitialized(t, self)) t = done;
        }
        for (VT& t : s.stack) {
          if (sameUninitialized(t, self)) t = done;
        }
      }
    }
    if (result.tag != VT::TopTag) push(result);
  };
  // In the order the opcodes use for int, long, float and double; the arithmetic, load and negate
  // cases index it by their distance from the first opcode. References come fifth where they occur
  // and are handled apart.
  static const VT* const KINDS[4] = {&VT::Integer, &VT::Long, &VT::Float, &VT::Double};

  using namespace Opcodes;
  if (op == nop || op == iinc || op == goto_ || op == goto_w) {
    falls = op != goto_ && op != goto_w;
  } else if (op == aconst_null) {
    push(VT::Null);
  } else if ((op >= iconst_m1 && op <= iconst_5) || op == bipush || op == sipush) {
    push(VT::Integer);
  } else if (op == lconst_0 || op == lconst_1) {
    push(VT::Long);
  } else if (op >= fconst_0 && op <= fconst_2) {
    push(VT::Float);
  } else if (op == dconst_0 || op == dconst_1) {
    push(VT::Double);
  } else if (op == ldc || op == ldc_w || op == ldc2_w) {
    const u2 i = op == ldc ? code[at + 1] : u2At(at + 1);
    const u1 tag = pool != nullptr ? (*pool)[i].tag : 0;
    if (tag == ConstantInteger::TAG) {
      push(VT::Integer);
    } else if (tag == ConstantFloat::TAG) {
      push(VT::Float);
    } else if (tag == ConstantLong::TAG) {
      push(VT::Long);
    } else if (tag == ConstantDouble::TAG) {
      push(VT::Double);
    } else if (tag == ConstantClass::TAG) {
      push(objectType(cx, "java/lang/Class"));
    } else if (tag == ConstantString::TAG) {
      push(objectType(cx, "java/lang/String"));
    } else if (tag == ConstantMethodHandle::TAG) {
      push(objectType(cx, "java/lang/invoke/MethodHandle"));
    } else if (tag == ConstantMethodType::TAG) {
      push(objectType(cx, "java/lang/invoke/MethodType"));
    } else if (tag == ConstantDynamic::TAG) {
      // The pool entry tells the type of a dynamic constant just through its descriptor, which
      // must be one whole non-void type.
      const std::string d(pool->get<ConstantDynamic>(i).descriptor);
      size_t k = 0;
      VT t;
      ok = parseType(cx, d, k, t) && k == d.size() && t.tag != VT::TopTag;
      if (ok) push(t);
    } else {
      ok = false;
    }
  } else if (op >= iload && op <= aload) {
    const u2 i = localIndex();
    // The opcode does not say which reference type it loads, so aload copies the slot's own. The
    // other loads push the type their opcode names, without looking at the slot.
    if (op == aload) {
      ok = i < s.slots.size();
      if (ok) push(s.slots[i]);
    } else {
      push(*KINDS[op - iload]);
    }
  } else if (op >= iload_0 && op <= aload_3) {
    // Groups of four opcodes, one per slot 0 to 3: aload_2 is 18 past iload_0, so kind 4 and slot
    // 2.
    const int kind = (op - iload_0) / 4;
    const u2 i = static_cast<u2>((op - iload_0) % 4);
    if (kind == 4) {
      ok = i < s.slots.size();
      if (ok) push(s.slots[i]);
    } else {
      push(*KINDS[kind]);
    }
  } else if (op >= iaload && op <= saload) {
    // The array lies beneath the index.
    VT array = top(1);
    take(2);
    if (op == aaload) {
      // The element type of the array, as the type checker takes it.
      std::string name = nameOf(pool, array);
      // An element of "[Ljava/lang/String;" is java/lang/String, and one of "[[I" is "[I". A null
      // array passes the check and yields null.
      if (array.tag == VT::NullTag) {
        push(VT::Null);
      } else if (name.size() > 2 && name[0] == '[' && name[1] == 'L' && name.back() == ';') {
        push(objectType(cx, name.substr(2, name.size() - 3)));
      } else if (name.size() > 1 && name[0] == '[' && name[1] == '[') {
        push(objectType(cx, name.substr(1)));
      } else {
        ok = false;
      }
    } else {
      // The Top in fifth place stands for aaload, handled above, and keeps the later entries in
      // line with their opcodes.
      static const VT* const ELEMENTS[8] = {&VT::Integer, &VT::Long,    &VT::Float,   &VT::Double,
                                            &VT::Top,     &VT::Integer, &VT::Integer, &VT::Integer};
      push(*ELEMENTS[op - iaload]);
    }
  } else if (op >= istore && op <= astore) {
    VT t = top(0);
    take(1);
    // The slot gets the type found on the stack, not one named by the opcode, which keeps the
    // class of a stored reference.
    if (ok) store(localIndex(), t);
  } else if (op >= istore_0 && op <= astore_3) {
    VT t = top(0);
    take(1);
    if (ok) store(static_cast<u2>((op - istore_0) % 4), t);
  } else if (op >= iastore && op <= sastore) {
    // Value, index and array: three entries, even when the value is a long.
    take(3);
  } else if (op == pop) {
    size_t k = 0;
    ok = entries(1, 0, k);
    if (ok) s.stack.pop_back();
  } else if (op == pop2) {
    size_t k = 0;
    ok = entries(2, 0, k);
    if (ok) s.stack.resize(s.stack.size() - k);
  } else if (op >= dup && op <= dup2_x2) {
    // Words to copy and words to put them under, in opcode order from dup to dup2_x2.
    const int forms[6][2] = {{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}};
    copyTop(forms[op - dup][0], forms[op - dup][1]);
  } else if (op == swap) {
    size_t a = 0, b = 0;
    ok = entries(1, 0, a) && entries(1, 1, b);
    if (ok) std::swap(s.stack[s.stack.size() - 1], s.stack[s.stack.size() - 2]);
  } else if (op >= iadd && op <= drem) {
    take(2);
    // Each operation comes as four opcodes: lmul is 9 past iadd, and 9 % 4 = 1 gives long.
    push(*KINDS[(op - iadd) % 4]);
  } else if (op >= ineg && op <= dneg) {
    take(1);
    push(*KINDS[op - ineg]);
  } else if (op >= ishl && op <= lxor) {
    // ishl, lshl, ishr, lshr, iushr, lushr, iand, land, ior, lor, ixor, lxor
    take(2);
    // Int and long forms alternate. A long shift takes an int count, so the result follows the
    // opcode rather than the top entry.
    push((op - ishl) % 2 == 0 ? VT::Integer : VT::Long);
  } else if (op >= i2l && op <= i2s) {
    // Indexed by distance from i2l: d2f is 11 past it, so float. The narrowing i2b, i2c and i2s
    // stay int.
    static const VT* const RESULTS[15] = {&VT::Long,    &VT::Float,   &VT::Double,  &VT::Integer,
                                          &VT::Float,   &VT::Double,  &VT::Integer, &VT::Long,
                                          &VT::Double,  &VT::Integer, &VT::Long,    &VT::Float,
                                          &VT::Integer, &VT::Integer, &VT::Integer};
    take(1);
    push(*RESULTS[op - i2l]);
  } else if (op >= lcmp && op <= dcmpg) {
    take(2);
    push(VT::Integer);
  } else if (popped(op) > 0) {
    // falls stays true, and the state left here holds on both ways out of the branch.
    take(static_cast<size_t>(popped(op)));
  } else if (op == ret || (op >= ireturn && op <= return_) || op == athrow) {
    falls = false;
  } else if (op == tableswitch || op == lookupswitch) {
    take(1);
    falls = false;
  } else if (op >= getstatic && op <= putfield) {
    const ConstantFieldRef& f =
        pool != nullptr ? pool->get<ConstantFieldRef>(u2At(at + 1)) : ConstantFieldRef::Invalid;
    size_t k = 0;
    VT t;
    const std::string descriptor(f.descriptor);
    ok = f.tag == ConstantFieldRef::TAG && parseType(cx, descriptor, k, t) && k == descriptor.size() &&
         t.tag != VT::TopTag;
    if (ok) {
      // The value is one entry whatever its width; putfield also takes the object beneath it.
      if (op == getfield || op == putfield) take(op == getfield ? 1 : 2);
      if (op == putstatic) take(1);
      if (op == getstatic || op == getfield) push(t);
    }
  } else if (op >= invokevirtual && op <= invokeinterface) {
    const u2 i = u2At(at + 1);
    const u1 tag = pool != nullptr ? (*pool)[i].tag : 0;
    if (tag == ConstantMethodRef::TAG) {
      const ConstantMethodRef& m = pool->get<ConstantMethodRef>(i);
      invoke(std::string(m.className), std::string(m.name), std::string(m.descriptor), op != invokestatic,
             op == invokespecial);
    } else if (tag == ConstantInterfaceMethodRef::TAG) {
      const ConstantInterfaceMethodRef& m = pool->get<ConstantInterfaceMethodRef>(i);
      invoke(std::string(m.className), std::string(m.name), std::string(m.descriptor), op != invokestatic,
             op == invokespecial);
    } else {
      ok = false;
    }
  } else if (op == invokedynamic) {
    const ConstantInvokeDynamic& d =
        pool != nullptr ? pool->get<ConstantInvokeDynamic>(u2At(at + 1)) : ConstantInvokeDynamic::Invalid;
    ok = d.tag == ConstantInvokeDynamic::TAG;
    // No receiver, so the class name goes unused and can be empty.
    if (ok) invoke(std::string(), std::string(d.name), std::string(d.descriptor), false, false);
  } else if (op == new_) {
    // The label names this very instruction, which keeps objects from two `new` instructions of
    // one class apart until their constructors run.
    VT t(VT::UninitializedTag);
    t.label = newLabel(pc);
    push(t);
  } else if (op == newarray) {
    static const char* const ARRAYS[8] = {"[Z", "[C", "[F", "[D", "[B", "[S", "[I", "[J"};
    const u1 kind = code[at + 1];
    take(1);
    // Keeps a failure of the take above. The array kinds run from 4 to 11, so 10 picks "[I" at
    // index 6.
    ok = ok && kind >= 4 && kind <= 11;
    if (ok) push(objectType(cx, ARRAYS[kind - 4]));
  } else if (op == anewarray || op == checkcast || op == multianewarray) {
    const u2 i = u2At(at + 1);
    const ConstantClass& c = pool != nullptr ? pool->get<ConstantClass>(i) : ConstantClass::Invalid;
    ok = c.tag == ConstantClass::TAG && !c.text.empty();
    if (ok) {
      // The byte after the class index of multianewarray is its number of dimensions, each with a
      // length on the stack.
      take(op == multianewarray ? code[at + 3] : 1);
      if (op == anewarray) {
        const std::string name(c.text);
        // A class name needs wrapping, java/lang/String to "[Ljava/lang/String;", while an array's
        // name is a descriptor already: "[I" becomes "[[I".
        push(objectType(cx, "[" + (name[0] == '[' ? name : "L" + name + ";")));
      } else {
        // The pool entry is itself the resulting type, so its index and text serve without a copy.
        VT t(VT::ObjectTag);
        t.className = InternedName::stable(c.text);
        t.index = i;
        push(t);
      }
    }
  } else if (op == arraylength || op == instanceof) {
    take(1);
    push(VT::Integer);
  } else if (op == monitorenter || op == monitorexit) {
    take(1);
  } else {
    ok = false;
  }
  // s may be partly changed by now, so it is not to be used after a failure.
  if (!ok) {
    why = "the operands of the instruction at offset " + std::to_string(pc) + " do not check";
  }
  return ok;
}

// Frames and branches must be in ascending order of offset, and each branch listed once. On
// success out holds one frame per branch, in the same order; on failure it may hold those of the
// branches already passed.
bool InvertedBranchFrames::derive(const std::vector<std::pair<int32_t, Frame>>& frames, const Frame& entry,
                                  const std::vector<int32_t>& branches, std::vector<Frame>& out,
                                  std::string& why) {
  out.clear();
  State s = fromFrame(entry);
  bool known = true;
  size_t f = 0, b = 0;
  int32_t pc = 0;
  const int32_t n = static_cast<int32_t>(code.size());
  while (b < branches.size() && pc < n) {
    // The branch offset was stepped over, as when 7 is listed but an instruction spans 6 to 8.
    // Leaving the loop with it pending gives the error at the end.
    if (branches[b] < pc) break;
    while (f < frames.size() && frames[f].first < pc) ++f;
    if (f < frames.size() && frames[f].first == pc) {
      // The given frame replaces the running state, and also ends a stretch where nothing was
      // known.
      s = fromFrame(frames[f].second);
      known = true;
      ++f;
    }
    const bool branch = branches[b] == pc;
    if (branch && (!known || popped(code[static_cast<size_t>(pc)]) == 0)) {
      why = "no frame reaches the conditional branch at offset " + std::to_string(pc);
      return false;
    }
    int32_t next = pc;
    bool falls = false;
    // After a jump, return or throw, nothing is known until the next frame;
    // the instructions are still sized on a scratch state.
    State scratch;
    // On the scratch state a failed operand check means nothing, as its stack starts empty.
    if (!step(known ? s : scratch, pc, next, falls, why) && known) {
      return false;
    }
    // step left next alone because it found no length; going on would loop here for ever.
    if (next <= pc) {
      why = "the code cannot be sized at offset " + std::to_string(pc);
      return false;
    }
    if (branch) {
      // Taken after step, so the branch's operands are gone: with one int on the stack before
      // ifeq, the frame's stack is empty.
      out.push_back(toFrame(s, entry.context));
      ++b;
    }
    known = known && falls;
    pc = next;
  }
  if (b < branches.size()) {
    why = "the conditional branch at offset " + std::to_string(branches[b]) + " is not an instruction";
    return false;
  }
  return true;
}

}  // namespace RUD
