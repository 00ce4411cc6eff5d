package com.dunmere.lorvik.agent.a.m;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * Stand-in: the recording-location parser. It does no content search: it answers what a test set with
 * {@link #s}; until then, index -1 and the key of every method of the stored class (its instruction count
 * in the high 16 bits, its code length in the low 16 bits), or null without stored bytes.
 */
public final class U {
    private static volatile R answer;
    private static volatile I last;
    private static volatile int searches;

    private U() {}

    public static R p(I input) {
        last = input;
        searches++;
        R given = answer;
        if (given != null || input == null || input.code == null) {
            return given;
        }
        try {
            return new R(-1, keys(input.code));
        } catch (IOException | RuntimeException e) {
            return null;
        }
    }

    /** Tests: the answer of the following searches (an index and one key per method); null for none. */
    public static void s(int index, String[] names, String[] descs, int[] keys) {
        if (names == null) {
            answer = null;
            return;
        }
        R.MH[] methods = new R.MH[names.length];
        for (int i = 0; i < names.length; i++) {
            methods[i] = new R.MH(names[i], descs[i], keys[i]);
        }
        answer = new R(index, methods);
    }

    /** Tests: the input of the last search, in one line; null before any. */
    public static String l() {
        I input = last;
        return input == null ? null : input.toString();
    }

    /** Tests: the number of searches so far. */
    public static int n() {
        return searches;
    }

    /** One key per method with code. */
    static R.MH[] keys(byte[] classFile) throws IOException {
        DataInputStream in = new DataInputStream(new ByteArrayInputStream(classFile));
        in.readInt();
        in.readUnsignedShort();
        in.readUnsignedShort();
        int poolCount = in.readUnsignedShort();
        String[] texts = new String[poolCount];
        for (int i = 1; i < poolCount; i++) {
            int tag = in.readUnsignedByte();
            switch (tag) {
                case 1:
                    texts[i] = in.readUTF();
                    break;
                case 5:
                case 6:
                    in.skipBytes(8);
                    i++;
                    break;
                case 7:
                case 8:
                case 16:
                case 19:
                case 20:
                    in.skipBytes(2);
                    break;
                case 15:
                    in.skipBytes(3);
                    break;
                case 3:
                case 4:
                case 9:
                case 10:
                case 11:
                case 12:
                case 17:
                case 18:
                    in.skipBytes(4);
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
        List<R.MH> out = new ArrayList<R.MH>();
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
                out.add(new R.MH(name, desc, (count(code) << 16) | (code.length & 0xFFFF)));
            }
        }
        return out.toArray(new R.MH[0]);
    }

    private static void skipAttributes(DataInputStream in) throws IOException {
        int attributes = in.readUnsignedShort();
        for (int a = 0; a < attributes; a++) {
            in.skipBytes(2);
            in.skipBytes(in.readInt());
        }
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
