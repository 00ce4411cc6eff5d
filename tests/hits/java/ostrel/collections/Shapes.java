package ostrel.collections;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.LinkedList;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;

/**
 * Collections, threads and thread-locals in the states the encoders must
 * read, each made by one static method (the tests call them through JNI and
 * change the fields Java would not let them change).
 */
public class Shapes {
    /** Keys that all land in one bucket. */
    public static class Colliding implements Comparable<Colliding> {
        final int n;

        Colliding(int n) {
            this.n = n;
        }

        @Override
        public int hashCode() {
            return 42;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Colliding && ((Colliding) o).n == n;
        }

        @Override
        public int compareTo(Colliding o) {
            return Integer.compare(n, o.n);
        }
    }

    public static class Worker extends Thread {
        public Worker(String name) {
            super(name);
        }
    }

    public static Object emptyHashMap() {
        return new HashMap<String, Integer>();
    }

    public static Object clearedHashMap() {
        HashMap<String, Integer> map = new HashMap<>();
        map.put("gone", 1);
        map.clear();
        return map;
    }

    /** "key<i>" to i. */
    public static Object hashMap(int n) {
        HashMap<String, Integer> map = new HashMap<>();
        for (int i = 0; i < n; i++) map.put("key" + i, i);
        return map;
    }

    /** n keys chained in one bucket, Colliding(i) to i. */
    public static Object collidingHashMap(int n) {
        HashMap<Colliding, Integer> map = new HashMap<>();
        for (int i = 0; i < n; i++) map.put(new Colliding(i), i);
        return map;
    }

    public static Object linkedHashMap() {
        Map<String, Integer> map = new LinkedHashMap<>();
        map.put("first", 1);
        map.put("second", 2);
        return map;
    }

    public static Object hashSet(String a, String b) {
        HashSet<String> set = new HashSet<>();
        set.add(a);
        set.add(b);
        return set;
    }

    /** Mixed keys: a listed name, a harmless one, an Integer. */
    public static Object keysToRedact() {
        HashMap<Object, String> map = new HashMap<>();
        map.put("pinCode", "1234");
        map.put("shown", "plain");
        map.put(7, "seven");
        return map;
    }

    public static Object concurrentHashMap(int n) {
        ConcurrentHashMap<String, Integer> map = new ConcurrentHashMap<>();
        for (int i = 0; i < n; i++) map.put("c" + i, i);
        return map;
    }

    /** A table of 128 slots, n keys in one bin: a tree bin from 9 on. */
    public static Object treeBinMap(int n) {
        ConcurrentHashMap<Colliding, Integer> map = new ConcurrentHashMap<>(64);
        for (int i = 0; i < n; i++) map.put(new Colliding(i), i);
        return map;
    }

    /** 0 .. n-1 in a backing array of the given capacity. */
    public static Object arrayList(int n, int capacity) {
        ArrayList<Integer> list = new ArrayList<>(capacity);
        for (int i = 0; i < n; i++) list.add(i);
        return list;
    }

    public static Object linkedList(int n) {
        LinkedList<Integer> list = new LinkedList<>();
        for (int i = 0; i < n; i++) list.add(i);
        return list;
    }

    public static Object worker(String name) {
        return new Worker(name);
    }

    public static Object threadLocal() {
        return new ThreadLocal<String>();
    }

    public static Object inheritableThreadLocal() {
        return new InheritableThreadLocal<String>();
    }
}
