package com.vexo.mediaformats.mp4.info;

import java.util.TreeMap;

public class MOOV {
    public CMTD _mvhd;
    public TreeMap<Long, TRAK> _tracks;
}
