package com.vexo.mediaformats.mp4;

// Lacks _codec.
public final class TrackFormat {
    private String _sampleEntry;
    private String _handlerType;
    private long _timescale;
    private String _language;
    private long _duration;
    private int _width;
    private int _height;
    private int _sampleRate;
    private int _channelCount;
    private String _protectionScheme;
    private long _editMediaTime;
}
