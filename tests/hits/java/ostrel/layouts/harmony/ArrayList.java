package ostrel.layouts.harmony;

/** A list of the layout whose elements lie between two indexes. */
public class ArrayList {
    Object[] array;
    int firstIndex;
    int lastIndex;

    /** The elements in array[first, last). */
    public ArrayList(Object[] array, int first, int last) {
        this.array = array;
        this.firstIndex = first;
        this.lastIndex = last;
    }
}
