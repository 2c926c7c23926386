package com.vexo.mediaformats.mp4.info;

import java.util.ArrayList;

public class Info {
    public MOOV _moov;
    public ArrayList<MOOF> _moofs;
    public Bounds _header;
    public Bounds _payload;
}
