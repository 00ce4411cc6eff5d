package com.dunmere.lorvik.agent.a.zor;

/**
 * The capture engine's configuration as the agent hands it to the Java
 * transformer (TT): a builder with one setter per value. The classes are
 * rewritten by the agent's own native transformer, which reads its values
 * from the agent's own copy of this configuration, so the builder passes on
 * only what the Java side itself acts on: the recent-log rings (CRH), which
 * throws the throw hooks report (ThrowReports) and the geometry of the
 * global table of hash keys. The other setters take values that no Java
 * class of the agent acts on.
 */
public final class TC {
    private TC() {}

    /** The builder native code fills, one setter per value. */
    public static final class B {
        public B() {}

        public void sCP(String v) {
        }

        public void sBC(String v) {
        }

        public void sSBC(String v) {
        }

        public void sPP(String v) {
        }

        public void sAP(String v) {
        }

        public void sWCP(String v) {
        }

        public void eLAS() {
        }

        public void sSMMS(int v) {
        }

        public void sDSD(int v) {
        }

        public void ePM() {
        }

        /** The thread memory mode: the geometry of the global table of hash keys. */
        public void sTMM(int v) {
            GlobalHashKeys.configure(v);
        }

        public void eDIII() {
        }

        public void eLFS() {
        }

        /** No throw is reported to the agent. */
        public void eDCB() {
            ThrowReports.switchOff();
        }

        public void eDCBI() {
        }

        public void eDL() {
        }

        public void eDRI() {
        }

        public void eNPL() {
        }

        public void ec3rd() {
        }

        public void edCLE() {
        }

        public void eDBGM() {
        }

        public void ePIE() {
        }

        public void ePSM() {
        }

        public void eVI() {
        }

        public void sFFT(int v) {
        }

        public void sFol(int v) {
        }

        public void sFil(int v) {
        }

        public void sFll(int v) {
        }

        public void sFfl(int v) {
        }

        public void sFdl(int v) {
        }

        public void sLFol(int v) {
        }

        public void sLFil(int v) {
        }

        public void sLFll(int v) {
        }

        public void sLFfl(int v) {
        }

        public void sLFdl(int v) {
        }

        public void sTSF(int v) {
        }

        public void sNBT(boolean v) {
        }

        public void sNUJA(boolean v) {
        }

        /** The length of each thread's ring of recent log messages. */
        public void sCMC(int v) {
            CRH.configureCount(v);
        }

        /** The lowest level the rings keep. */
        public void sCMLL(int v) {
            CRH.configureMinLevel(v);
        }

        public void sPI(String v) {
        }

        public void eDFfl() {
        }

        public void eLDL() {
        }

        public void eEF() {
        }

        public void eDLF() {
        }

        public void sTSMMS(int v) {
        }

        /** The most reports of one throwable object (0: no limit). */
        public void sTMNC(int v) {
            ThrowReports.limitPerThrowable(v);
        }

        public void sTNSMMS(int v) {
        }

        public void sDMSO(String v) {
        }

        public void sDCSO(String v) {
        }

        public void sDPSO(String v) {
        }

        public void sTTMMS(int v) {
        }

        public void sDMTO(String v) {
        }

        public void sDCTO(String v) {
        }

        public void sDPTO(String v) {
        }

        public void eLM() {
        }

        public void sISS(int v) {
        }

        public void sDSR(boolean v) {
        }

        public void sMSPD(int v) {
        }

        public void sMETU(int v) {
        }

        public void sAT(boolean v) {
        }

        public void sII(String v) {
        }
    }
}
