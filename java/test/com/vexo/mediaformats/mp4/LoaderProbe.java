package com.vexo.mediaformats.mp4;

import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Child JVM: eight threads race to the first native call; prints where the library came from and how many
 * extracted copies lie in the temporary directory, then exits so the parent can see the copy go.
 */
public final class LoaderProbe {
    private LoaderProbe() {}

    public static void main(String[] args) throws Exception {
        CountDownLatch start = new CountDownLatch(1);
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread[] threads = new Thread[8];
        for (int i = 0; i < threads.length; i++) {
            boolean viaUtils = i % 2 == 0;
            threads[i] = new Thread(() -> {
                try {
                    start.await();
                    String text = viaUtils ? Utils.getErrorDescription(0x80050001) : Parser.version(false);
                    if (text == null) {
                        throw new IllegalStateException("null text");
                    }
                } catch (Throwable t) {
                    failure.compareAndSet(null, t);
                }
            });
            threads[i].start();
        }
        start.countDown();
        for (Thread t : threads) {
            t.join();
        }
        if (failure.get() != null) {
            throw new AssertionError(failure.get());
        }
        System.out.println(NativeLibrary.origin());
        System.out.println(LoadingProbe.copies(Path.of(System.getProperty("java.io.tmpdir"))));
    }


}
