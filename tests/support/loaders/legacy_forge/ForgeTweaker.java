package net.minecraftforge.fml.common.launcher;

// The Forge tweaker the launch wrapper loads (1.8 to 1.12.2).
final class FMLTweaker {}
