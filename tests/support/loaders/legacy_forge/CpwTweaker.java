package cpw.mods.fml.common.launcher;

// The Forge tweaker the launch wrapper loads (1.7.10 and the fallback document).
final class FMLTweaker {}
