# The catalogue of embedding models, as a maintainer might edit it: the suite
# runs on it whole (changed-TARGET), so that no test expects today's catalogue.
# Its texts hold what an edit may leave around them (blanks, tabs, line
# ends), which the module keeps as written.
from enum import Enum


class PellwickEmbeddingModel(Enum):
    """
    Enumerates the supported Pellwick Sentence Transformer models.

    Members:
        **ALL_MPNET_BASE_V2**: Represents the 'sentence-transformers/all-mpnet-base-v2' model.
        **ALL_MINILM_L6_V2**: Represents the 'sentence-transformers/all-MiniLM-L12-v2' model.
        **BGE_SMALL_EN_V1_5**: Represents the 'BAAI/bge-small-en-v1.5' model.
    """
    ALL_MPNET_BASE_V2 = "sentence-transformers/all-mpnet-base-v2"
    ALL_MINILM_L6_V2 = "sentence-transformers/all-MiniLM-L12-v2"
    BGE_SMALL_EN_V1_5 = "BAAI/bge-small-en-v1.5"


class PellwickEmbeddingProcessor(Enum):
    """ \tProcessors that prepare images for the CLIP models.\t
    """
    CLIP_VIT_BASE_PATCH32 = "openai/clip-vit-base-patch32"
    CLIP_VIT_LARGE_PATCH14 = "openai/clip-vit-large-patch14"
    # Blanks, tabs and line ends around a value are part of it.
    CLIP_VIT_BASE_PATCH16 = " \topenai/clip-vit-base-patch16\t\n "


class PellwickRerankerModel(
    Enum
):
    """
    Cross-encoders that rerank « retrieved » passages: façade, naïve, 検索, 🚀.
    """
    BGE_RERANKER_BASE = "BAAI/bge-reranker-base"
    BGE_RERANKER_V2_M3_MULTILINGÜE = "BAAI/bge-reranker-v2-m3"
    MS_MARCO_MINILM_L6_V2 = (
        "cross-encoder/"
        "ms-marco-MiniLM-L-6-v2"
    )
    __LEGACY = "cross-encoder/ms-marco-TinyBERT-L-2"
