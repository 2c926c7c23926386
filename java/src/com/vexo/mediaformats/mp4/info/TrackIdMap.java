package com.vexo.mediaformats.mp4.info;

import java.util.AbstractMap;
import java.util.Collections;
import java.util.Map;
import java.util.Set;
import java.util.SortedMap;

/**
 * An unmodifiable view of a map keyed by unsigned track ID as a {@code Long}, whose lookups also take the
 * {@code Integer} IDs of {@code Track.id()}: {@code get(track.id())} finds the track instead of failing
 * with a {@link ClassCastException} from the sorted map.
 */
final class TrackIdMap<V> extends AbstractMap<Long, V> {
    private final Map<Long, V> map;

    TrackIdMap(SortedMap<Long, V> map) {
        this.map = map == null ? Collections.emptySortedMap() : Collections.unmodifiableSortedMap(map);
    }

    private static Object key(Object key) {
        return key instanceof Integer ? Integer.toUnsignedLong((Integer) key) : key;
    }

    @Override
    public V get(Object key) {
        Object k = key(key);
        return k instanceof Long ? map.get(k) : null;
    }

    @Override
    public boolean containsKey(Object key) {
        Object k = key(key);
        return k instanceof Long && map.containsKey(k);
    }

    @Override
    public Set<Map.Entry<Long, V>> entrySet() {
        return map.entrySet();
    }

    @Override
    public Set<Long> keySet() {
        return map.keySet();
    }

    @Override
    public int size() {
        return map.size();
    }
}
