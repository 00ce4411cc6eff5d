package ostrel.diri;

/** Log-event objects of each shape the agent reads a message from. */
public final class Events {
    private Events() {}

    /** A "message" field and a toString of its own: the field wins. */
    public static final class WithMessage {
        public String message = "from message";

        @Override
        public String toString() {
            return "from toString";
        }
    }

    /** "message" is null, "msg" holds the text. */
    public static final class WithMsg {
        public String message;
        public String msg = "from msg";
    }

    /** The text only from an overriding toString. */
    public static final class OnlyToString {
        @Override
        public String toString() {
            return "from toString";
        }
    }

    /** Nothing to read: Object's toString is never taken. */
    public static final class Nothing {}

    /** A toString that throws. */
    public static final class ThrowingToString {
        @Override
        public String toString() {
            throw new IllegalStateException("no text");
        }
    }

    /** The field declared by a superclass, private there. */
    public static class Base {
        private String message = "from base";
    }

    public static final class Derived extends Base {}

    /** "message" of another type: read through "msg". */
    public static final class OtherTypes {
        public Object message = "not a string field";
        public String msg = "typed msg";
    }

    public static Object make(String kind) {
        if ("WithMessage".equals(kind)) return new WithMessage();
        if ("WithMsg".equals(kind)) return new WithMsg();
        if ("OnlyToString".equals(kind)) return new OnlyToString();
        if ("Nothing".equals(kind)) return new Nothing();
        if ("ThrowingToString".equals(kind)) return new ThrowingToString();
        if ("Derived".equals(kind)) return new Derived();
        if ("OtherTypes".equals(kind)) return new OtherTypes();
        if ("String".equals(kind)) return "plain text";
        return null;
    }

    /** A field's value, or "<none>". */
    public static String field(Object event, String name) {
        for (Class<?> c = event.getClass(); c != null; c = c.getSuperclass()) {
            try {
                java.lang.reflect.Field f = c.getDeclaredField(name);
                f.setAccessible(true);
                return String.valueOf(f.get(event));
            } catch (NoSuchFieldException e) {
                // the superclass's
            } catch (Exception e) {
                return "<error>";
            }
        }
        return "<none>";
    }
}
