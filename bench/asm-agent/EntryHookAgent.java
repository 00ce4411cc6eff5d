package entryhook.agent;

import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.lang.instrument.UnmodifiableClassException;
import java.security.ProtectionDomain;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

// An ordinary bytecode agent for the benchmarks' comparison: with ASM, it
// inserts a call of entryhook.EntryHook.enter() at the entry of every method
// of every class, those loaded before it started (retransformed) and all
// later ones; with the option "later", of the later ones only. Every module
// of the boot layer is made to read the boot class path's unnamed module,
// where the hook lives. Class files newer than this ASM knows are read and
// written as its newest version, and given their own version back.
public final class EntryHookAgent implements ClassFileTransformer {
    private static final String HOOK = "entryhook/EntryHook";
    private static final int NEWEST = Opcodes.V20;

    public static void premain(String options, Instrumentation inst) {
        Module hooks = entryhook.EntryHook.class.getModule();
        for (Module module : ModuleLayer.boot().modules()) {
            inst.redefineModule(module, Set.of(hooks), Map.of(), Map.of(), Set.of(), Map.of());
        }
        inst.addTransformer(new EntryHookAgent(), true);
        if ("later".equals(options)) {
            return;
        }
        List<Class<?>> loaded = new ArrayList<>();
        for (Class<?> c : inst.getAllLoadedClasses()) {
            if (inst.isModifiableClass(c) && !skipped(c.getName().replace('.', '/'))) {
                loaded.add(c);
            }
        }
        try {
            inst.retransformClasses(loaded.toArray(new Class<?>[0]));
        } catch (UnmodifiableClassException e) {
            throw new IllegalStateException(e);
        }
    }

    private static boolean skipped(String name) {
        return name.startsWith("entryhook/") || name.startsWith("org/objectweb/asm/");
    }

    @Override
    public byte[] transform(Module module, ClassLoader loader, String name, Class<?> redefined,
                            ProtectionDomain domain, byte[] bytes) {
        if (name == null || skipped(name)) {
            return null;
        }
        try {
            int major = (bytes[6] & 0xff) << 8 | (bytes[7] & 0xff);
            byte[] in = bytes;
            if (major > NEWEST) {
                in = bytes.clone();
                in[6] = (byte) (NEWEST >> 8);
                in[7] = (byte) NEWEST;
            }
            ClassReader reader = new ClassReader(in);
            ClassWriter writer = new ClassWriter(reader, 0);
            reader.accept(new ClassVisitor(Opcodes.ASM9, writer) {
                @Override
                public MethodVisitor visitMethod(int access, String methodName, String descriptor,
                                                 String signature, String[] exceptions) {
                    MethodVisitor next = super.visitMethod(access, methodName, descriptor, signature, exceptions);
                    return new MethodVisitor(Opcodes.ASM9, next) {
                        @Override
                        public void visitCode() {
                            super.visitCode();
                            super.visitMethodInsn(Opcodes.INVOKESTATIC, HOOK, "enter", "()V", false);
                        }
                    };
                }
            }, 0);
            byte[] out = writer.toByteArray();
            out[6] = bytes[6];
            out[7] = bytes[7];
            return out;
        } catch (RuntimeException e) {
            return null;
        }
    }
}
