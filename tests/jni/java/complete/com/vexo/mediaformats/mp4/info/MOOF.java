package com.vexo.mediaformats.mp4.info;

import java.util.TreeMap;

public class MOOF {
    public Bounds _mfhd_sequence_number;
    public TreeMap<Long, TRAF> _trafs;
}
