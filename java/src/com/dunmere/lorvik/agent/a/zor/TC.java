package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: the transformer's configuration. */
public final class TC {
    private TC() {}

    /** The builder native code fills, one setter per value; it records each call in order. */
    public static final class B {
        private final StringBuilder calls = new StringBuilder();

        public B() {}

        /** The calls made so far, one line each: the name, and "=" with the value for setters. */
        public String calls() {
            return calls.toString();
        }

        public void sCP(String v) {
            calls.append("sCP=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sBC(String v) {
            calls.append("sBC=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sSBC(String v) {
            calls.append("sSBC=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sPP(String v) {
            calls.append("sPP=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sAP(String v) {
            calls.append("sAP=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sWCP(String v) {
            calls.append("sWCP=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void eLAS() {
            calls.append("eLAS\n");
        }

        public void sSMMS(int v) {
            calls.append("sSMMS=").append(v).append('\n');
        }

        public void sDSD(int v) {
            calls.append("sDSD=").append(v).append('\n');
        }

        public void ePM() {
            calls.append("ePM\n");
        }

        public void sTMM(int v) {
            calls.append("sTMM=").append(v).append('\n');
        }

        public void eDIII() {
            calls.append("eDIII\n");
        }

        public void eLFS() {
            calls.append("eLFS\n");
        }

        public void eDCB() {
            calls.append("eDCB\n");
        }

        public void eDCBI() {
            calls.append("eDCBI\n");
        }

        public void eDL() {
            calls.append("eDL\n");
        }

        public void eDRI() {
            calls.append("eDRI\n");
        }

        public void eNPL() {
            calls.append("eNPL\n");
        }

        public void ec3rd() {
            calls.append("ec3rd\n");
        }

        public void edCLE() {
            calls.append("edCLE\n");
        }

        public void eDBGM() {
            calls.append("eDBGM\n");
        }

        public void ePIE() {
            calls.append("ePIE\n");
        }

        public void ePSM() {
            calls.append("ePSM\n");
        }

        public void eVI() {
            calls.append("eVI\n");
        }

        public void sFFT(int v) {
            calls.append("sFFT=").append(v).append('\n');
        }

        public void sFol(int v) {
            calls.append("sFol=").append(v).append('\n');
        }

        public void sFil(int v) {
            calls.append("sFil=").append(v).append('\n');
        }

        public void sFll(int v) {
            calls.append("sFll=").append(v).append('\n');
        }

        public void sFfl(int v) {
            calls.append("sFfl=").append(v).append('\n');
        }

        public void sFdl(int v) {
            calls.append("sFdl=").append(v).append('\n');
        }

        public void sLFol(int v) {
            calls.append("sLFol=").append(v).append('\n');
        }

        public void sLFil(int v) {
            calls.append("sLFil=").append(v).append('\n');
        }

        public void sLFll(int v) {
            calls.append("sLFll=").append(v).append('\n');
        }

        public void sLFfl(int v) {
            calls.append("sLFfl=").append(v).append('\n');
        }

        public void sLFdl(int v) {
            calls.append("sLFdl=").append(v).append('\n');
        }

        public void sTSF(int v) {
            calls.append("sTSF=").append(v).append('\n');
        }

        public void sNBT(boolean v) {
            calls.append("sNBT=").append(v).append('\n');
        }

        public void sNUJA(boolean v) {
            calls.append("sNUJA=").append(v).append('\n');
        }

        /** The length of each thread's ring of recent log messages. */
        public void sCMC(int v) {
            calls.append("sCMC=").append(v).append('\n');
            CRH.configureCount(v);
        }

        /** The lowest level the rings keep. */
        public void sCMLL(int v) {
            calls.append("sCMLL=").append(v).append('\n');
            CRH.configureMinLevel(v);
        }

        public void sPI(String v) {
            calls.append("sPI=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void eDFfl() {
            calls.append("eDFfl\n");
        }

        public void eLDL() {
            calls.append("eLDL\n");
        }

        public void eEF() {
            calls.append("eEF\n");
        }

        public void eDLF() {
            calls.append("eDLF\n");
        }

        public void sTSMMS(int v) {
            calls.append("sTSMMS=").append(v).append('\n');
        }

        public void sTMNC(int v) {
            calls.append("sTMNC=").append(v).append('\n');
        }

        public void sTNSMMS(int v) {
            calls.append("sTNSMMS=").append(v).append('\n');
        }

        public void sDMSO(String v) {
            calls.append("sDMSO=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sDCSO(String v) {
            calls.append("sDCSO=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sDPSO(String v) {
            calls.append("sDPSO=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sTTMMS(int v) {
            calls.append("sTTMMS=").append(v).append('\n');
        }

        public void sDMTO(String v) {
            calls.append("sDMTO=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sDCTO(String v) {
            calls.append("sDCTO=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void sDPTO(String v) {
            calls.append("sDPTO=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }

        public void eLM() {
            calls.append("eLM\n");
        }

        public void sISS(int v) {
            calls.append("sISS=").append(v).append('\n');
        }

        public void sDSR(boolean v) {
            calls.append("sDSR=").append(v).append('\n');
        }

        public void sMSPD(int v) {
            calls.append("sMSPD=").append(v).append('\n');
        }

        public void sMETU(int v) {
            calls.append("sMETU=").append(v).append('\n');
        }

        public void sAT(boolean v) {
            calls.append("sAT=").append(v).append('\n');
        }

        public void sII(String v) {
            calls.append("sII=").append(v == null ? "<null>" : "\"" + v + "\"").append('\n');
        }
    }
}
