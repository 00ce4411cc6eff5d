package ostrel.layouts.harmony;

public class MapEntry {
    Object key;
    Object value;

    MapEntry(Object key, Object value) {
        this.key = key;
        this.value = value;
    }
}
