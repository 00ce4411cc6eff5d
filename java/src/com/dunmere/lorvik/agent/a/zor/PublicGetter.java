package com.dunmere.lorvik.agent.a.zor;

import java.lang.reflect.Method;

/**
 * Per class, its public method of one name that takes no argument and
 * answers an object, or null when it has none. The hooks ask it of every
 * logged parameter's and logger's class, and most classes have no such
 * method: Class.getMethod would answer that by throwing
 * NoSuchMethodException, once per class, on the application's thread, where
 * the capture engine's throw hooks in the JDK's own code report it to the
 * agent like any exception of the application. The class's public methods
 * are walked instead, once; nothing is thrown.
 */
public final class PublicGetter extends ClassValue<Method> {
    private final String name;

    public PublicGetter(String name) {
        this.name = name;
    }

    @Override
    protected Method computeValue(Class<?> type) {
        return of(type, name);
    }

    /** The class's public method named name that takes no argument and answers an object, or null. */
    static Method of(Class<?> type, String name) {
        try {
            return find(type.getMethods(), name);
        } catch (Throwable t) {
            // A method's signature names a class its loader cannot find
            // (NoClassDefFoundError): as if there were no such method.
            return null;
        }
    }

    /**
     * The first of the methods named name that takes no parameter and
     * answers an object; null when there is none. A covariant override and
     * its bridge both run the override.
     */
    static Method find(Method[] methods, String name) {
        for (Method method : methods) {
            if (method.getParameterCount() == 0 && method.getName().equals(name)
                    && !method.getReturnType().isPrimitive()) {
                return method;
            }
        }
        return null;
    }
}
