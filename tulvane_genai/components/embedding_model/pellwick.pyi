from enum import Enum as Enum

class PellwickEmbeddingModel(Enum):
    """Enumerates the supported Pellwick Sentence Transformer models."""

    _value_: str
    @property
    def value(self) -> str: ...
    ALL_MPNET_BASE_V2 = "sentence-transformers/all-mpnet-base-v2"
    ALL_MINILM_L6_V2 = "sentence-transformers/all-MiniLM-L6-v2"
    CLIP_VIT_BASE_PATCH32 = "openai/clip-vit-base-patch32"

class PellwickEmbeddingProcessor(Enum):
    _value_: str
    @property
    def value(self) -> str: ...
    CLIP_VIT_BASE_PATCH32 = "openai/clip-vit-base-patch32"
