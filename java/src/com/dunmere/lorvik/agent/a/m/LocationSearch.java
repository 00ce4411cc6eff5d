package com.dunmere.lorvik.agent.a.m;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * The search of the recording-location parser (U) in the stored class bytes.
 *
 * The description holds of the running code, which another agent may have changed: the target is the
 * n-th instruction like it after the previous anchor (a call into the application, itself the m-th call
 * like it from the method's start), or from the method's start when there is none. Two instructions are
 * alike when their opcodes (ldc_w and ldc2_w taken as ldc), sizes (2 for the ldc family), and the numbers
 * and texts of their operands are equal: operand bytes as they are, pool entries by their contents
 * (texts, and numbers of constants), never by pool position. The next anchor takes no part: code added
 * after the target does not move it.
 */
public final class LocationSearch {
    private LocationSearch() {}

    /**
     * The described instruction's index in the method's code (-1 when it is not there), with the key of
     * every method of the stored class; null when the stored bytes are missing or cannot be read.
     */
    public static R find(I input) {
        if (input == null || input.code == null) {
            return null;
        }
        try {
            Stored stored = new Stored(input.code);
            return new R(stored.find(input), stored.keys());
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** A class file as the search reads it: its pool and the code of its methods. */
    static final class Stored {
        // A member reference -> its class -> a Utf8 is the deepest chain a
        // valid pool has; a pool whose entries refer to each other in a
        // circle stops here.
        private static final int MAX_POOL_DEPTH = 4;

        private final int[] tags;
        private final String[] texts;
        private final long[] values;
        private final int[] first;
        private final int[] second;
        private final List<String> names = new ArrayList<String>();
        private final List<String> descs = new ArrayList<String>();
        private final List<byte[]> codes = new ArrayList<byte[]>();

        Stored(byte[] classFile) throws IOException {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(classFile));
            in.readInt();
            in.readUnsignedShort();
            in.readUnsignedShort();
            int poolCount = in.readUnsignedShort();
            tags = new int[poolCount];
            texts = new String[poolCount];
            values = new long[poolCount];
            first = new int[poolCount];
            second = new int[poolCount];
            for (int i = 1; i < poolCount; i++) {
                int tag = in.readUnsignedByte();
                tags[i] = tag;
                switch (tag) {
                    case 1:
                        texts[i] = in.readUTF();
                        break;
                    case 3:
                    case 4:
                        values[i] = in.readInt() & 0xFFFFFFFFL;
                        break;
                    case 5:
                    case 6:
                        values[i] = in.readLong();
                        i++;
                        break;
                    case 7:
                    case 8:
                    case 16:
                    case 19:
                    case 20:
                        first[i] = in.readUnsignedShort();
                        break;
                    case 15:
                        in.skipBytes(3);
                        break;
                    case 9:
                    case 10:
                    case 11:
                    case 12:
                    case 17:
                    case 18:
                        first[i] = in.readUnsignedShort();
                        second[i] = in.readUnsignedShort();
                        break;
                    default:
                        throw new IOException("pool tag " + tag);
                }
            }
            in.skipBytes(6);
            in.skipBytes(2 * in.readUnsignedShort());
            int fields = in.readUnsignedShort();
            for (int i = 0; i < fields; i++) {
                in.skipBytes(6);
                skipAttributes(in);
            }
            int methods = in.readUnsignedShort();
            for (int i = 0; i < methods; i++) {
                in.skipBytes(2);
                String name = texts[in.readUnsignedShort()];
                String desc = texts[in.readUnsignedShort()];
                int attributes = in.readUnsignedShort();
                for (int a = 0; a < attributes; a++) {
                    String attribute = texts[in.readUnsignedShort()];
                    int length = in.readInt();
                    if (!"Code".equals(attribute)) {
                        in.skipBytes(length);
                        continue;
                    }
                    in.skipBytes(4);
                    byte[] code = new byte[in.readInt()];
                    in.readFully(code);
                    in.skipBytes(length - 8 - code.length);
                    names.add(name);
                    descs.add(desc);
                    codes.add(code);
                }
            }
        }

        R.MH[] keys() {
            R.MH[] out = new R.MH[codes.size()];
            for (int i = 0; i < out.length; i++) {
                byte[] code = codes.get(i);
                out[i] = new R.MH(names.get(i), descs.get(i), (count(code) << 16) | (code.length & 0xFFFF));
            }
            return out;
        }

        /** The instruction index of the described instruction; -1 when the code has none. */
        int find(I input) {
            byte[] code = null;
            for (int i = 0; i < codes.size() && code == null; i++) {
                if (names.get(i).equals(input.name) && descs.get(i).equals(input.desc)) code = codes.get(i);
            }
            if (code == null || input.targetOccurrences <= 0) return -1;
            int anchorsLeft = Math.max(0, input.previousOccurrences);
            int targetsLeft = input.targetOccurrences;
            int index = 0;
            for (int at = 0; at < code.length; index++) {
                int length = 1 + operands(code, at, code[at] & 0xFF);
                if (anchorsLeft > 0) {
                    if (alike(code, at, length, input.previousOpcode, input.previousSize, input.previousNumbers,
                            input.previousTexts)) {
                        anchorsLeft--;
                    }
                } else if (alike(code, at, length, input.targetOpcode, input.targetSize, input.targetNumbers,
                        input.targetTexts) && --targetsLeft == 0) {
                    return index;
                }
                at += length;
            }
            return -1;
        }

        private boolean alike(byte[] code, int at, int length, int opcode, int size, List<Long> numbers,
                List<String> givenTexts) {
            int op = code[at] & 0xFF;
            boolean ldc = op == 0x12 || op == 0x13 || op == 0x14;
            if ((ldc ? 0x12 : op) != opcode || (ldc ? 2 : length & 0xFF) != size) return false;
            List<Long> ownNumbers = new ArrayList<Long>();
            List<String> ownTexts = new ArrayList<String>();
            if (length > 1) {
                if (hasOperandBytes(op)) {
                    for (int i = 1; i < length; i++) ownNumbers.add((long) (code[at + i] & 0xFF));
                } else if (namesPoolEntry(op)) {
                    int index = op == 0x12 ? code[at + 1] & 0xFF
                            : ((code[at + 1] & 0xFF) << 8) | (code[at + 2] & 0xFF);
                    entry(index, ownTexts, ownNumbers, 0);
                    if (op == 0xC5) ownNumbers.add((long) (code[at + 3] & 0xFF));
                }
            }
            return ownNumbers.equals(numbers) && ownTexts.equals(givenTexts);
        }

        /** The contents of a pool entry: its texts and the numbers of its constants. */
        private void entry(int index, List<String> outTexts, List<Long> outNumbers, int depth) {
            if (depth > MAX_POOL_DEPTH || index <= 0 || index >= tags.length) return;
            switch (tags[index]) {
                case 1:
                    outTexts.add(texts[index]);
                    break;
                case 3:
                case 4:
                case 5:
                case 6:
                    outNumbers.add(values[index]);
                    break;
                case 7:
                case 8:
                case 19:
                case 20:
                    entry(first[index], outTexts, outNumbers, depth + 1);
                    break;
                case 9:
                case 10:
                case 11:
                case 12:
                    entry(first[index], outTexts, outNumbers, depth + 1);
                    entry(second[index], outTexts, outNumbers, depth + 1);
                    break;
                case 17:
                case 18:
                    entry(second[index], outTexts, outNumbers, depth + 1);
                    break;
                default:
                    break;
            }
        }
    }

    private static void skipAttributes(DataInputStream in) throws IOException {
        int attributes = in.readUnsignedShort();
        for (int a = 0; a < attributes; a++) {
            in.skipBytes(2);
            in.skipBytes(in.readInt());
        }
    }

    /** Immediates, local slots and branch offsets: hashed byte by byte. */
    private static boolean hasOperandBytes(int op) {
        return op == 0x10 || op == 0x11 || (op >= 0x15 && op <= 0x19) || (op >= 0x36 && op <= 0x3A) || op == 0x84
                || (op >= 0x99 && op <= 0xA9) || op == 0xBC || op == 0xC6 || op == 0xC7 || op == 0xC8
                || op == 0xC9;
    }

    /** Constants, members and classes: hashed by the pool entry's contents. */
    private static boolean namesPoolEntry(int op) {
        return (op >= 0x12 && op <= 0x14) || (op >= 0xB2 && op <= 0xBB) || op == 0xBD || op == 0xC0 || op == 0xC1
                || op == 0xC5;
    }

    /** The number of instructions in a method's code. */
    static int count(byte[] code) {
        int n = 0;
        int at = 0;
        while (at < code.length) {
            int op = code[at] & 0xFF;
            int size = operands(code, at, op);
            if (size < 0) {
                throw new IllegalArgumentException("malformed switch at " + at);
            }
            n++;
            at += 1 + size;
        }
        return n;
    }

    private static int operands(byte[] code, int at, int op) {
        switch (op) {
            case 0x10: // bipush
            case 0x12: // ldc
            case 0xBC: // newarray
                return 1;
            case 0x15: case 0x16: case 0x17: case 0x18: case 0x19: // loads
            case 0x36: case 0x37: case 0x38: case 0x39: case 0x3A: // stores
            case 0xA9: // ret
                return 1;
            case 0x11: // sipush
            case 0x13: case 0x14: // ldc_w, ldc2_w
            case 0x84: // iinc
            case 0xB2: case 0xB3: case 0xB4: case 0xB5: // field access
            case 0xB6: case 0xB7: case 0xB8: // invokes
            case 0xBB: case 0xBD: case 0xC0: case 0xC1: // new, anewarray, checkcast, instanceof
            case 0xC6: case 0xC7: // ifnull, ifnonnull
                return 2;
            case 0xC5: // multianewarray
                return 3;
            case 0xB9: case 0xBA: // invokeinterface, invokedynamic
            case 0xC8: case 0xC9: // goto_w, jsr_w
                return 4;
            case 0xC4: // wide
                return (code[at + 1] & 0xFF) == 0x84 ? 5 : 3;
            case 0xAA: { // tableswitch
                int p = (at + 4) & ~3;
                int low = readInt(code, p + 4);
                int high = readInt(code, p + 8);
                return p + 12 + 4 * (high - low + 1) - at - 1;
            }
            case 0xAB: { // lookupswitch
                int p = (at + 4) & ~3;
                int pairs = readInt(code, p + 4);
                return p + 8 + 8 * pairs - at - 1;
            }
            default:
                // Branches 0x99 to 0xA8 take two bytes; everything else none.
                return op >= 0x99 && op <= 0xA8 ? 2 : 0;
        }
    }

    private static int readInt(byte[] code, int at) {
        return ((code[at] & 0xFF) << 24) | ((code[at + 1] & 0xFF) << 16) | ((code[at + 2] & 0xFF) << 8)
                | (code[at + 3] & 0xFF);
    }
}
